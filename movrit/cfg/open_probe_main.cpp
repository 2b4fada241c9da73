// A second process for the store tests: opens the store of $ProgramData and reports how that
// went (exit 0 opened, 3 another instance holds it, 1 any other failure; the error on stdout).
#include <cstdio>

#include "movrit/cfg/store.h"
#include "scribbet/logger.h"

int main() {
  auto st = movrit::cfg::Store::Open(scribbet::NewDiscard());
  if (st) return 0;
  std::fputs(st.error().message().c_str(), stdout);
  return movrit::cfg::IsLockError(st.error()) ? 3 : 1;
}
