/*
 * Turns raw inotify events into FsChange lists. NewChangeNotifier opens an inotify descriptor and
 * an eventfd; Read polls both, so Wake can end a wait that has no file event. When events are
 * queued, Read goes through ReadNow, which takes one buffer of them, and Parse maps each watch
 * descriptor back to the path that Add recorded. Add and Parse share that table under one mutex.
 */
#include "movrit/scripting/fs_notify.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace movrit::scripting {

const base::Error ErrNotifierClosed("change notifier closed");

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

uint32_t MaskFor(uint32_t ops) {
  uint32_t mask = IN_CREATE | IN_MOVED_TO;
  if (ops & kOpWrite) mask |= IN_MODIFY;
  if (ops & kOpRemove) mask |= IN_DELETE | IN_DELETE_SELF;
  if (ops & kOpRename) mask |= IN_MOVED_FROM | IN_MOVE_SELF;
  if (ops & kOpChmod) mask |= IN_ATTRIB;
  return mask;
}

// The reverse of MaskFor. A rename within one folder arrives as two events: IN_MOVED_FROM gives
// kOpRename for the old name, IN_MOVED_TO gives kOpCreate for the new one.
uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives "".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(int fd, int wake_fd, uint32_t mask) : fd_(fd), wake_fd_(wake_fd), mask_(mask) {}
  ~InotifyNotifier() override { Close(); }

  base::Result<bool> Add(const std::string& dir) override {
    // Held until the path is recorded: an event of the new watch may be read at once by another
    // thread, and Parse would drop it if its descriptor were still unknown.
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrNotifierClosed);
    int wd = ::inotify_add_watch(fd_, dir.c_str(), mask_);
    if (wd < 0) return base::Fail(base::Error::FromErrno(errno, "inotify_add_watch " + dir));
    auto [it, added] = paths_.emplace(wd, dir);
    if (!added && it->second != dir) {
      // The same folder under another name (a link): keep the newer name.
      watched_.erase(it->second);
      it->second = dir;
    }
    watched_.insert(dir);
    return added;
  }

  base::Result<std::vector<FsChange>> Read() override {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::FromErrno(errno, "poll"));
      }
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        // Resets the eventfd counter, or every later poll would return at once. Several wakes
        // before this read count as one; file events stay queued for the next call.
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        return std::vector<FsChange>{};
      }
      if (fds[0].revents != 0) return ReadNow();
    }
  }

  base::Result<std::vector<FsChange>> ReadNow() override {
    // Aligned because Parse reads the bytes in place as inotify_event.
    alignas(inotify_event) char buf[kReadBuffer];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      // The descriptor is non-blocking, so an empty queue ends here with EAGAIN.
      if (errno == EAGAIN || errno == EINTR) return std::vector<FsChange>{};
      return base::Fail(base::Error::FromErrno(errno, "inotify read"));
    }
    return Parse(buf, static_cast<size_t>(n));
  }

  void Wake() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::close(fd_);
    ::close(wake_fd_);
  }

 private:
  std::vector<FsChange> Parse(const char* buf, size_t len) {
    std::vector<FsChange> out;
    std::lock_guard lock(mu_);
    for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += sizeof(inotify_event) + ev->len;
      // Must precede the lookup: an overflow event carries descriptor -1, which has no path.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.push_back(FsChange{.overflow = true});
        continue;
      }
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      // The kernel has dropped this watch; forgetting it lets a later Add of the same path return
      // true.
      if (ev->mask & IN_IGNORED) {
        watched_.erase(it->second);
        paths_.erase(it);
        continue;
      }
      const bool self = (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      // A watched parent reports the same change of its entry.
      if (self && watched_.count(ParentOf(it->second)) != 0) continue;
      uint32_t ops = OpsOf(ev->mask);
      if (ops == 0) continue;
      std::string path = ev->len > 0 && ev->name[0] != '\0' ? it->second + "/" + ev->name : it->second;
      out.push_back(FsChange{.path = std::move(path), .ops = ops});
    }
    return out;
  }

  const int fd_;
  const int wake_fd_;
  const uint32_t mask_;
  std::mutex mu_;
  bool closed_ = false;
  // Folder path by watch descriptor; guarded, like closed_ and watched_, by mu_.
  std::unordered_map<int, std::string> paths_;
  std::unordered_set<std::string> watched_;
};

}  // namespace

base::Result<std::shared_ptr<ChangeNotifier>> NewChangeNotifier(uint32_t ops) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "inotify_init1"));
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "eventfd"));
  }
  return std::shared_ptr<ChangeNotifier>(std::make_shared<InotifyNotifier>(fd, wake_fd, MaskFor(ops)));
}

}  // namespace movrit::scripting
