// NoSigPipe: while it lives, a write to a connection the peer has closed (or that another
// thread shut down) fails with EPIPE on this thread instead of ending the process with SIGPIPE.
// For calls that take no MSG_NOSIGNAL: write(2) under a TLS library, sendfile(2). A signal the
// calls raised is taken back before the old mask returns.
//
//   {
//     base::NoSigPipe no_sigpipe;
//     n = ::sendfile(sock, file, &offset, left);
//   }
//
// IgnoreSigPipe does it for every thread of the process, for good: a server calls it at start,
// before its first thread, so that no write anywhere (a TLS library, a client library, a pipe
// to a child) ends the process without a word. Dispositions set to ignore pass on to programs
// the process starts: every spawn names SIGPIPE among the signals its child gets at default.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <time.h>

namespace base {

inline void IgnoreSigPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// For a posix_spawn attribute: the child starts with no signal blocked and every signal at its
// default action, whatever this process ignores (SIGPIPE) or blocks (the stop signals a server
// waits for).
inline void SpawnWithDefaultSignals(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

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
