#include <unistd.h>

#include <iostream>

#include "base/no_sigpipe.h"
#include "ferrox-lib/proto/schema.h"
#include "movrit/cmd/tree.h"
#include "movrit/server/server.h"

int main(int argc, char** argv) {
  // Before any thread: a write to a closed pipe or socket fails with EPIPE wherever it is made,
  // instead of ending the process without a word.
  base::IgnoreSigPipe();
  // The Ferrox schema is carried so its types can be found by name; it is registered first.
  ferrox_lib::proto::RegisterSchema();
  return movrit::cmd::Execute(argc, argv, {std::cout, std::cerr, isatty(STDOUT_FILENO) != 0},
                              movrit::server::NewServer);
}
