/*
 * Goes by the effective user id, which can differ from the real one.
 */
#include "nakku/elevated.h"

#include <unistd.h>

namespace nakku {

base::Result<bool> isElevated() {
  return ::geteuid() == 0;
}

}  // namespace nakku
