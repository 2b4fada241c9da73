/*
 * Fills a buffer from the kernel's random source, asking again for the rest whenever getrandom
 * returns fewer bytes.
 */
#include "skrivo/localutil/random.h"

#include <sys/random.h>

#include <cerrno>

namespace skrivo::localutil {

base::Result<std::vector<uint8_t>> RandomBuf(size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call; got is unchanged.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "getrandom"));
    }
    got += static_cast<size_t>(r);
  }
  return buf;
}

}  // namespace skrivo::localutil
