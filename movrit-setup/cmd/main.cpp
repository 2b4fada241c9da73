/*
 * Hands the command line to Execute and returns its result as the exit code.
 */
#include "movrit-setup/cmd/tree.h"

int main(int argc, char** argv) {
  return movrit_setup::cmd::Execute(argc, argv);
}
