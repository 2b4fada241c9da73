#include "movrit/scripting/fs_watcher.h"

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_set>

#include "movrit/scripting/fs_notify.h"
#include "movrit/scripting/watch_common.h"
#include "nakku/path.h"
#include "skrivo/host/host_call.h"

namespace movrit::scripting {
namespace {

using skrivo::Args;
using skrivo::HostList;
using skrivo::HostObject;
using skrivo::ObjectSpec;
using skrivo::Runtime;

// The folders to watch, each with its recursive flag; written by WatchDir on the run's thread
// and by the loops (new subfolders).
class WatchedDirs {
 public:
  // Stores the folder; an existing one keeps its flag unless replace. True when newly stored.
  bool Store(const std::string& dir, bool recursive, bool replace) {
    std::lock_guard lock(mu_);
    auto [it, added] = dirs_.emplace(dir, recursive);
    if (!added && replace) it->second = recursive;
    return added;
  }
  std::vector<std::pair<std::string, bool>> Snapshot() const {
    std::lock_guard lock(mu_);
    return {dirs_.begin(), dirs_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> dirs_;
};

// What Start reads from the script object.
struct FsSettings {
  std::chrono::seconds delay{0};
  bool create = true, write = false, remove = false, rename = false, chmod = false;
  std::vector<std::string> include, exclude;

  uint32_t Ops() const {
    return (create ? kOpCreate : 0) | (write ? kOpWrite : 0) | (remove ? kOpRemove : 0) |
           (rename ? kOpRename : 0) | (chmod ? kOpChmod : 0);
  }
  // The first word that applies, or null.
  const char* Word(uint32_t ops) const {
    if ((ops & kOpCreate) && create) return "Create";
    if ((ops & kOpWrite) && write) return "Write";
    if ((ops & kOpRemove) && remove) return "Remove";
    if ((ops & kOpRename) && rename) return "Rename";
    if ((ops & kOpChmod) && chmod) return "Chmod";
    return nullptr;
  }
};

// A folder that cannot be watched is skipped: the watcher reports nothing to the script.
void AddIgnoringErrors(ChangeNotifier& notifier, const std::string& dir) {
  if (auto added = notifier.Add(dir); !added) return;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One started notifier and its event loop, on a thread of its own.
class FsLoop {
 public:
  FsLoop(FsSettings settings, std::shared_ptr<ChangeNotifier> notifier, std::shared_ptr<WatchedDirs> dirs,
         EventSink sink)
      : settings_(std::move(settings)),
        notifier_(std::move(notifier)),
        dirs_(std::move(dirs)),
        sink_(std::move(sink)),
        loop_(sink_.loop()) {}

  const std::shared_ptr<WatchLoop>& loop() const { return loop_; }
  const std::shared_ptr<ChangeNotifier>& notifier() const { return notifier_; }

  void Run() {
    loop_->SetOnStop([n = notifier_] { n->Wake(); });
    while (!loop_->Stopped()) {
      auto batch = NextBatch();
      if (!batch) {
        if (batch.error().Is(ErrNotifierClosed)) break;
        // An error report of the notifier: ignored, after a pause so a lasting fault does not spin.
        if (!loop_->SleepFor(std::chrono::milliseconds(100))) break;
        continue;
      }
      if (!HandleAll(std::move(*batch))) break;
    }
    loop_->SetOnStop(nullptr);
    notifier_->Close();
  }

 private:
  // The next changes; entries listed when their folder was followed are remembered only until
  // the notifier's queue has been read empty once, since their own events can only be queued
  // before that.
  base::Result<std::vector<FsChange>> NextBatch() {
    if (!listed_.empty()) {
      auto now = notifier_->ReadNow();
      if (!now || !now->empty()) return now;
      listed_.clear();
    }
    return notifier_->Read();
  }

  bool HandleAll(std::vector<FsChange> batch) {
    struct Item {
      FsChange change;
      bool listed = false;  // from the listing of a new folder, not from the notifier
    };
    std::deque<Item> queue;
    for (FsChange& c : batch) queue.push_back(Item{std::move(c)});
    while (!queue.empty()) {
      Item item = std::move(queue.front());
      queue.pop_front();
      std::vector<FsChange> found;
      if (!Handle(item.change, item.listed, found)) return false;
      // Entries of a folder just followed come right after its own creation.
      for (auto it = found.rbegin(); it != found.rend(); ++it) queue.push_front(Item{std::move(*it), true});
    }
    return Flush();
  }

  bool Handle(const FsChange& c, bool listed, std::vector<FsChange>& found) {
    if (c.overflow) return Report(kEventOverflow, "");
    uint32_t ops = c.ops;
    if (ops & kOpCreate) {
      // Reported already from the listing of its new folder.
      if (!listed && listed_.erase(c.path) != 0) ops &= ~kOpCreate;
      FollowIfNewFolder(c.path, found);
    }
    const char* word = settings_.Word(ops);
    if (word == nullptr) return true;
    if (!passesFilter(BaseName(c.path), settings_.include, settings_.exclude)) return true;
    // Each callback of a delayed watcher waits on its own, after the one before has returned.
    if (settings_.delay.count() > 0 && (!Flush() || !loop_->SleepFor(settings_.delay))) return false;
    return Report(word, c.path);
  }

  // A folder created below a recursive folder is watched, recursively, from now on. What was
  // created in it before its watch took effect is reported from a listing, so nothing made
  // right after the folder is lost.
  void FollowIfNewFolder(const std::string& path, std::vector<FsChange>& found) {
    for (const auto& [dir, recursive] : dirs_->Snapshot()) {
      if (!recursive || path == dir || !nakku::IsLocalPathInsideRoot(dir, path)) continue;
      if (!nakku::DirExists(path)) return;
      dirs_->Store(path, true, false);
      // Added also when stored before: a folder removed and made again needs a new watch.
      auto added = notifier_->Add(path);
      if (added && *added) ListNewFolder(path, found);
      return;
    }
  }

  void ListNewFolder(const std::string& path, std::vector<FsChange>& found) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = path + "/" + it->path().filename().string();
      listed_.insert(entry);
      found.push_back(FsChange{.path = std::move(entry), .ops = kOpCreate});
    }
  }

  // Queues the event for the next hand-over, which a full batch makes at once.
  bool Report(const char* word, const std::string& path) {
    if (loop_->Stopped()) return false;
    batch_.push_back([word, path] { return EventObject(std::chrono::system_clock::now(), word, path); });
    return batch_.size() < kMaxBatch || Flush();
  }

  // Hands the queued events to the run and waits for their callbacks.
  bool Flush() {
    if (batch_.empty()) return !loop_->Stopped();
    std::vector<std::function<HostValue()>> batch;
    batch.swap(batch_);
    return sink_.SendAll(std::move(batch));
  }

  // Bounds what a batch holds (a new folder's listing can be long).
  static constexpr size_t kMaxBatch = 1024;

  const FsSettings settings_;
  const std::shared_ptr<ChangeNotifier> notifier_;
  const std::shared_ptr<WatchedDirs> dirs_;
  const EventSink sink_;
  const std::shared_ptr<WatchLoop> loop_;
  std::unordered_set<std::string> listed_;
  std::vector<std::function<HostValue()>> batch_;
};

// The watcher's state, shown to scripts as _meta. Used on the run's thread only.
class fsWatcherMeta : public HostObject {
 public:
  void Describe(ObjectSpec&) override {}

  std::shared_ptr<WatchedDirs> watchedDirs = std::make_shared<WatchedDirs>();
  bool stopped = false;
  bool stop_at_run_end = false;
  std::vector<std::shared_ptr<ChangeNotifier>> notifiers;
  std::vector<std::unique_ptr<LoopThread>> loops;

  void Stop() {
    stopped = true;
    for (auto& t : loops) t->StopAndJoin();
    loops.clear();
    notifiers.clear();
  }
};

class FsWatcherObject : public HostObject {
 public:
  explicit FsWatcherObject(std::shared_ptr<RunWatchers> watchers) : watchers_(std::move(watchers)) {}

  void Describe(ObjectSpec& spec) override {
    spec.Field("_meta", HostValue(std::shared_ptr<HostObject>(meta_)));
    spec.Field("DelayBySeconds", 0);
    spec.Field("NotifyCreate", true);
    spec.Field("NotifyWrite", false);
    spec.Field("NotifyRemove", false);
    spec.Field("NotifyRename", false);
    spec.Field("NotifyChmod", false);
    AddFiltersAndMethods(
        spec, [this](Args& a) { WatchDir(a.Text(0), a.Bool(1)); }, [this](Args& a) { Start(a); },
        [this] { meta_->Stop(); });
  }

 private:
  void WatchDir(const std::string& path, bool recursive) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec || path.empty()) return;
    const std::string dir = nakku::CleanLocalPath(abs.string());
    if (meta_->notifiers.empty()) {
      meta_->watchedDirs->Store(dir, recursive, true);
      return;
    }
    if (!meta_->watchedDirs->Store(dir, recursive, false)) return;
    for (auto& n : meta_->notifiers) AddIgnoringErrors(*n, dir);
  }

  static FsSettings ReadSettings(Args& a) {
    FsSettings s;
    s.delay = std::chrono::seconds(std::max<int64_t>(
        0, std::min<int64_t>(ValueInt(a.HolderProperty("DelayBySeconds")), int64_t{1} << 32)));
    s.create = ValueBool(a.HolderProperty("NotifyCreate"));
    s.write = ValueBool(a.HolderProperty("NotifyWrite"));
    s.remove = ValueBool(a.HolderProperty("NotifyRemove"));
    s.rename = ValueBool(a.HolderProperty("NotifyRename"));
    s.chmod = ValueBool(a.HolderProperty("NotifyChmod"));
    s.include = jsArrayToStrings(a.HolderProperty("InclusionFilter"));
    s.exclude = jsArrayToStrings(a.HolderProperty("ExclusionFilter"));
    return s;
  }

  void Start(Args& a) {
    if (!a.IsFunction(0)) return;
    FsSettings settings = ReadSettings(a);
    // After Stop the stop signal stays fired: a new loop would end at its first wait.
    if (meta_->stopped) return;
    auto notifier = NewChangeNotifier(settings.Ops());
    if (!notifier) return;
    for (const auto& [dir, recursive] : meta_->watchedDirs->Snapshot()) AddIgnoringErrors(**notifier, dir);
    auto loop = std::make_shared<FsLoop>(std::move(settings), *notifier, meta_->watchedDirs,
                                         EventSink(watchers_, watchers_->KeepCallback(a.Keep(0))));
    meta_->notifiers.push_back(*notifier);
    meta_->loops.push_back(std::make_unique<LoopThread>(loop->loop(), [loop] { loop->Run(); }));
    if (!meta_->stop_at_run_end) {
      meta_->stop_at_run_end = true;
      watchers_->OnRunEnd([meta = meta_] { meta->Stop(); });
    }
  }

  std::shared_ptr<RunWatchers> watchers_;
  std::shared_ptr<fsWatcherMeta> meta_ = std::make_shared<fsWatcherMeta>();
};

}  // namespace

skrivo::ExtensionFn FsWatcherExtension() {
  return [](Runtime& rt) {
    std::shared_ptr<RunWatchers> watchers = RunWatchers::For(rt);
    rt.SetGlobal("FsWatcher", HostValue::Constructor([watchers](Args&) {
                   return HostValue(std::shared_ptr<HostObject>(std::make_shared<FsWatcherObject>(watchers)));
                 }));
    rt.SetGlobal("EVT_OVERFLOW", HostValue(kEventOverflow));
  };
}

}  // namespace movrit::scripting
