// NoSigPipe: while it lives, a write to a connection the peer has closed (or that another
// thread shut down) fails with EPIPE on this thread instead of ending the process with SIGPIPE.
// For calls that take no MSG_NOSIGNAL: write(2) under a TLS library, sendfile(2). A signal the
// calls raised is taken back before the old mask returns.
//
//   {
//     base::NoSigPipe no_sigpipe;
//     n = ::sendfile(sock, file, &offset, left);
//   }
#pragma once

#include <signal.h>
#include <time.h>

namespace base {

class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigPipe() {
    if (!was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace base
