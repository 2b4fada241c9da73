#include <unistd.h>

#include <iostream>

#include "ferrox-lib/proto/schema.h"
#include "movrit/cmd/tree.h"
#include "movrit/server/server.h"

int main(int argc, char** argv) {
  // The Ferrox schema is carried so its types can be found by name; it is registered first.
  ferrox_lib::proto::RegisterSchema();
  return movrit::cmd::Execute(argc, argv, {std::cout, std::cerr, isatty(STDOUT_FILENO) != 0},
                              movrit::server::NewServer);
}
