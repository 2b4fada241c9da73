/*
 * Passes the arguments and standard streams on; Execute's result becomes the exit status.
 */
#include <iostream>

#include "movrit/cmd/tree.h"

int main(int argc, char** argv) {
  return movrit::cmd::Execute(argc, argv, {std::cout, std::cerr});
}
