#include "movrit/scripting/remote_watcher.h"

#include <map>
#include <mutex>

#include "base/quote.h"
#include "kavel/kavel/vfs.h"
#include "kavel/kavel/vpath.h"
#include "movrit/scripting/watch_common.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/vfs_object.h"

namespace movrit::scripting {
namespace {

using skrivo::Args;
using skrivo::HostAbort;
using skrivo::HostList;
using skrivo::HostObject;
using skrivo::ObjectSpec;
using skrivo::Runtime;

// Interval of a Start without a positive one.
constexpr int64_t kDefaultIntervalSeconds = 60;

// One watched folder: whether its subfolders are watched too, and what its last successful
// poll found (entry path -> modification time).
struct remDirState {
  bool recursive = false;
  std::map<std::string, kavel::Time> seen;
};

// The folders to poll; written by WatchDir on the run's thread and by the poll (subfolders).
class RemoteDirs {
 public:
  // A fresh state, replacing any: the next poll reports every entry as created.
  void Reset(const std::string& path, bool recursive) {
    std::lock_guard lock(mu_);
    dirs_[path] = std::make_shared<remDirState>(remDirState{recursive, {}});
  }
  void AddIfMissing(const std::string& path) {
    std::lock_guard lock(mu_);
    dirs_.try_emplace(path, std::make_shared<remDirState>(remDirState{true, {}}));
  }
  std::vector<std::pair<std::string, std::shared_ptr<remDirState>>> Snapshot() const {
    std::lock_guard lock(mu_);
    return {dirs_.begin(), dirs_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<remDirState>> dirs_;
};

struct RemoteSettings {
  std::chrono::seconds interval{kDefaultIntervalSeconds};
  bool create = true, remove = false, modify = false;
  std::vector<std::string> include, exclude;
};

// The polling task of one started watcher.
class RemotePoll {
 public:
  RemotePoll(RemoteSettings settings, kavel::VirtualFSPtr vfs, std::shared_ptr<RemoteDirs> dirs, EventSink sink)
      : settings_(std::move(settings)),
        vfs_(std::move(vfs)),
        dirs_(std::move(dirs)),
        sink_(std::move(sink)),
        loop_(sink_.loop()) {}

  const std::shared_ptr<WatchLoop>& loop() const { return loop_; }

  void Run() {
    // Stopping also ends a listing in progress.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    loop_->SetOnStop(cancel);
    // The first poll comes one interval after Start.
    while (loop_->SleepFor(settings_.interval)) {
      for (auto& [path, state] : dirs_->Snapshot()) {
        if (loop_->Stopped() || !Poll(ctx, path, *state)) break;
      }
    }
    loop_->SetOnStop(nullptr);
    cancel();
  }

 private:
  // One poll of one folder; false when the watcher stopped meanwhile.
  bool Poll(const base::ContextPtr& ctx, const std::string& path, remDirState& state) {
    auto reader = vfs_->ReadDir(ctx, path);
    if (!reader) return true;  // nothing reported; the folder keeps its last listing
    std::map<std::string, kavel::Time> current;
    for (const kavel::FileInfo& e : (*reader)->ListAll()) {
      std::string entry = kavel::SlashJoin(path, e.Name());
      if (e.IsDir() && state.recursive) dirs_->AddIfMissing(entry);
      current.emplace(std::move(entry), e.ModTime());
    }
    for (const auto& [entry, mtime] : current) {
      if (!passesFilter(kavel::SlashBase(entry), settings_.include, settings_.exclude)) continue;
      auto was = state.seen.find(entry);
      const bool report =
          was == state.seen.end() ? settings_.create : settings_.modify && was->second != mtime;
      if (report && !Report(was == state.seen.end() ? "Create" : "Modify", entry, mtime)) return false;
    }
    for (const auto& [entry, mtime] : state.seen) {
      if (current.count(entry) != 0 || !settings_.remove) continue;
      if (!passesFilter(kavel::SlashBase(entry), settings_.include, settings_.exclude)) continue;
      if (!Report("Remove", entry, mtime)) return false;
    }
    state.seen = std::move(current);
    return true;
  }

  bool Report(const char* word, const std::string& path, kavel::Time mtime) {
    auto event = [word = std::string(word), path, mtime] { return EventObject(mtime, word, path); };
    return sink_.Send(std::move(event));
  }

  const RemoteSettings settings_;
  const kavel::VirtualFSPtr vfs_;
  const std::shared_ptr<RemoteDirs> dirs_;
  const EventSink sink_;
  const std::shared_ptr<WatchLoop> loop_;
};

// The watcher's state, shown to scripts as _meta. Used on the run's thread only.
class remWatcherMeta : public HostObject {
 public:
  void Describe(ObjectSpec&) override {}

  std::string vfsName;
  kavel::VirtualFSPtr vfs;
  std::shared_ptr<RemoteDirs> watchDirs = std::make_shared<RemoteDirs>();
  // One polling task at most: Start on a started or stopped watcher does nothing, and Stop
  // acts once.
  bool started = false;
  bool stopped = false;
  std::unique_ptr<LoopThread> poll;

  void Stop() {
    stopped = true;
    if (poll) poll->StopAndJoin();
    poll.reset();
  }
};

class RemoteWatcherObject : public HostObject {
 public:
  RemoteWatcherObject(std::shared_ptr<RunWatchers> watchers, std::string name, kavel::VirtualFSPtr vfs)
      : watchers_(std::move(watchers)) {
    meta_->vfsName = std::move(name);
    meta_->vfs = std::move(vfs);
  }

  void Describe(ObjectSpec& spec) override {
    spec.Field("_meta", HostValue(std::shared_ptr<HostObject>(meta_)));
    spec.Field("NotifyCreate", true);
    spec.Field("NotifyRemove", false);
    spec.Field("NotifyModify", false);
    AddFiltersAndMethods(
        spec, [this](Args& a) { meta_->watchDirs->Reset(a.Text(0), a.Bool(1)); },
        [this](Args& a) { Start(a); }, [this] { meta_->Stop(); });
  }

 private:
  void Start(Args& a) {
    if (!a.IsFunction(1)) return;
    RemoteSettings s;
    const int64_t interval = a.Int(0);
    s.interval = std::chrono::seconds(interval > 0 ? std::min<int64_t>(interval, int64_t{1} << 32)
                                                   : kDefaultIntervalSeconds);
    s.create = ValueBool(a.HolderProperty("NotifyCreate"));
    s.remove = ValueBool(a.HolderProperty("NotifyRemove"));
    s.modify = ValueBool(a.HolderProperty("NotifyModify"));
    s.include = jsArrayToStrings(a.HolderProperty("InclusionFilter"));
    s.exclude = jsArrayToStrings(a.HolderProperty("ExclusionFilter"));
    if (meta_->started || meta_->stopped) return;
    meta_->started = true;
    auto poll = std::make_shared<RemotePoll>(std::move(s), meta_->vfs, meta_->watchDirs,
                                             EventSink(watchers_, watchers_->KeepCallback(a.Keep(1))));
    meta_->poll = std::make_unique<LoopThread>(poll->loop(), [poll] { poll->Run(); });
    watchers_->OnRunEnd([meta = meta_] { meta->Stop(); });
  }

  std::shared_ptr<RunWatchers> watchers_;
  std::shared_ptr<remWatcherMeta> meta_ = std::make_shared<remWatcherMeta>();
};

// The file system of a stored definition, built by the run's own VirtualFSByName (kept when
// the extension was installed, so a script cannot replace it).
kavel::VirtualFSPtr ResolveVFS(Args& a, const std::shared_ptr<RunWatchers>& watchers, uint64_t by_name,
                               const std::string& name) {
  std::shared_ptr<skrivo::ScriptRef> ctor = watchers->Kept(by_name);
  if (!ctor) {
    throw HostAbort(
        base::Error("new RemoteWatcher(" + base::QuoteText(name) + "): VFS provider not configured"));
  }
  // A failure of the lookup or the construction ends the run with VirtualFSByName's error.
  HostValue made = a.runtime().CallInHost(*ctor, {HostValue(name)});
  auto wrapper = std::dynamic_pointer_cast<skrivo::iKavelSimplifiedWrapper>(made.AsObject());
  if (!wrapper)
    throw HostAbort(base::Error("new RemoteWatcher(" + base::QuoteText(name) + "): not a file system"));
  return wrapper->innerFS();
}

}  // namespace

skrivo::ExtensionFn RemoteWatcherExtension() {
  return [](Runtime& rt) {
    std::shared_ptr<RunWatchers> watchers = RunWatchers::For(rt);
    uint64_t by_name = 0;
    if (auto ctor = rt.GetGlobal("VirtualFSByName").AsScriptRef(); ctor && ctor->IsFunction()) {
      by_name = watchers->KeepCallback(std::move(ctor));
    }
    rt.SetGlobal("RemoteWatcher", HostValue::Constructor([watchers, by_name](Args& a) {
                   const std::string name = a.Text(0);
                   kavel::VirtualFSPtr vfs = ResolveVFS(a, watchers, by_name, name);
                   return HostValue(std::shared_ptr<HostObject>(
                       std::make_shared<RemoteWatcherObject>(watchers, name, std::move(vfs))));
                 }));
  };
}

}  // namespace movrit::scripting
