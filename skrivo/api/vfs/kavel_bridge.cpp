/*
 * Lets scripts open a virtual file system and work on it through a wrapper object.
 * InstallKavelFuncs sets the constants and constructors; a constructor call goes to newVirtualFS,
 * which checks the arguments, fills one request, picks the back-end and wraps the file system
 * together with the run's deadline. The wrapper's Describe binds script methods to back-end calls,
 * and their outcome comes back in a result object. A failed construction aborts with HostAbort
 * instead, since there is no result object to carry the error. The constructors hold the run by
 * reference, so it must outlive their use.
 */
#include "skrivo/api/vfs/kavel_bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hex.h"
#include "base/quote.h"
#include "kavel/kavel/errors.h"
#include "kavel/kavel/file.h"
#include "kavel/kavel/io.h"
#include "kavel/localfs/encrypted_fs.h"
#include "kavel/localfs/local_fs.h"
#include "skrivo/api/vfs/cloud_backends.h"
#include "skrivo/api/vfs/vfs.h"
#include "skrivo/api/vfs/vfs_backends.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/arg_utils.h"
#include "skrivo/host/host_call.h"

namespace skrivo::api::vfs {
namespace {

using SysClock = std::chrono::system_clock;

// Replaces a requested length of zero or less; 32768 bytes are 32 KiB.
constexpr int64_t kDefaultReadLength = 32768;

// The error value a script receives from Error(): its Error() method gives the message.
class ErrorValue final : public HostObject {
 public:
  explicit ErrorValue(base::Error err) : err_(std::move(err)) {}
  void Describe(ObjectSpec& spec) override {
    // The method lambdas hold a bare this, so they must not run after the object is gone.
    spec.Method("Error", [this](Args&) { return HostValue(err_.message()); });
    spec.Method("toString", [this](Args&) { return HostValue(err_.message()); });
  }

 private:
  base::Error err_;
};

// The payload's encryption_pass, or "" when the payload is empty or does not decode.
std::string EncryptionPassOf(std::string_view payload) {
  // An empty payload is answered here without asking the decoder.
  if (payload.empty()) return "";
  return kavel::localfs::ValidLocalFsPayloadFromString(payload).EncryptionPass;
}

base::Result<kavel::VirtualFSPtr> NewDiskFS(const VFSBackendRequest& req) {
  // Both kinds of disk take this same list, so the root, checker and log do not depend on
  // encryption.
  std::vector<kavel::Option> options = {kavel::WithLogCallback(req.log), kavel::WithPermissionChecker(req.checker),
                                        kavel::WithRoot(req.target)};
  std::string pass = EncryptionPassOf(req.payload);
  // The pass alone decides the kind: any non-empty one selects NewCryptFS.
  if (!pass.empty()) return kavel::localfs::NewCryptFS(pass, std::span<const kavel::Option>(options));
  return kavel::localfs::New(std::span<const kavel::Option>(options));
}

}  // namespace

// ---- result objects ----

void respBase::Describe(ObjectSpec& spec) {
  spec.Method("Ok", [this](Args&) { return HostValue(err.ok()); });
  spec.Method("Error", [this](Args&) -> HostValue {
    // Success gives null, which is falsy in a script, so a plain test of Error() tells failure
    // from success.
    if (err.ok()) return HostValue::Null{};
    // The error value gets its own copy of err and stays usable after the result object is gone.
    return std::shared_ptr<HostObject>(std::make_shared<ErrorValue>(err));
  });
  spec.Method("ErrorMsg", [this](Args&) { return HostValue(err.message()); });
}

void respStat::Describe(ObjectSpec& spec) {
  // The base adds Ok, Error and ErrorMsg first; each derived result repeats this call, and without
  // it those methods would be missing.
  respBase::Describe(spec);
  spec.Method("Info", [this](Args&) { return DirListItemValue(info); });
}

void respDir::Describe(ObjectSpec& spec) {
  respBase::Describe(spec);
  spec.Method("Infos", [this](Args&) {
    // Each call converts the items afresh, so the list a script receives is separate from infos.
    HostList list;
    list.reserve(infos.size());
    for (const auto& item : infos) list.push_back(DirListItemValue(item));
    return HostValue(std::move(list));
  });
}

void respReadBytes::Describe(ObjectSpec& spec) {
  respBase::Describe(spec);
  spec.Method("Data", [this](Args&) { return HostValue(data); });
}

void respReadString::Describe(ObjectSpec& spec) {
  respBase::Describe(spec);
  spec.Method("Data", [this](Args&) { return HostValue(data); });
}

void respSize::Describe(ObjectSpec& spec) {
  respBase::Describe(spec);
  spec.Method("Size", [this](Args&) { return HostValue(size); });
}

// ---- the wrapper ----

base::ContextPtr kavelSimplifiedWrapper::withDeadlineCtx(base::CancelFunc& cancel) const {
  // A default time point stands for no deadline. cancel still gets a function that does nothing,
  // because the guards call it without testing it.
  if (deadline == SysClock::time_point{}) {
    cancel = [] {};
    return base::Background();
  }
  // The deadline is a system clock time while contexts count on base::Clock, so the time left is
  // measured on one and added to the other. With a deadline at 12:00:30 and a call at 12:00:20,
  // the context ends ten seconds from now on base::Clock. Once the deadline has passed, left is
  // negative and the context's end already lies in the past.
  auto left = std::chrono::duration_cast<base::Clock::duration>(deadline - SysClock::now());
  auto [ctx, c] = base::Context::WithDeadline(base::Background(), base::Clock::now() + left);
  cancel = c;
  return ctx;
}

namespace {

// Cancels a method's deadline context on every way out of the method.
struct CancelOnExit {
  // A reference, so the function must be set before the guard's scope ends and must outlive the
  // guard.
  const base::CancelFunc& cancel;
  ~CancelOnExit() { cancel(); }
};

// Closes a file the method opened on every way out; the result of closing is not reported.
struct CloseOnExit {
  // Also a reference: the guard is created only after the open has succeeded, because the
  // destructor dereferences the file without a test.
  kavel::FilePtr& file;
  ~CloseOnExit() { (void)file->Close(); }
};

// Runs op under the wrapper's deadline; the context is cancelled on every way out.
template <typename F>
auto UnderDeadline(const base::ContextPtr& ctx, const base::CancelFunc& cancel, F&& op) {
  // The guard fires after op's return value is built, so cancelling cannot cut op itself short.
  CancelOnExit guard{cancel};
  return op(ctx);
}

// A good status becomes a default Error, whose ok() makes the script's Ok() true.
std::shared_ptr<respBase> Base(const base::Status& s) {
  return std::make_shared<respBase>(s ? base::Error() : s.error());
}

}  // namespace

std::shared_ptr<respStat> kavelSimplifiedWrapper::Stat(std::string_view path) {
  base::CancelFunc cancel;
  auto ctx = withDeadlineCtx(cancel);
  auto r = UnderDeadline(ctx, cancel, [&](const base::ContextPtr& c) { return inFS->Stat(c, path); });
  // On failure the item is a default one, so a script has to look at Ok() before it uses Info().
  if (!r) return std::make_shared<respStat>(r.error(), jsapi::DirListItem{});
  return std::make_shared<respStat>(base::Error(), jsapi::FileInfoToDirListItem(*r));
}

std::shared_ptr<respStat> kavelSimplifiedWrapper::Lstat(std::string_view path) {
  base::CancelFunc cancel;
  auto ctx = withDeadlineCtx(cancel);
  // The same steps as Stat; the difference in treating links is left to the back-end.
  auto r = UnderDeadline(ctx, cancel, [&](const base::ContextPtr& c) { return inFS->Lstat(c, path); });
  if (!r) return std::make_shared<respStat>(r.error(), jsapi::DirListItem{});
  return std::make_shared<respStat>(base::Error(), jsapi::FileInfoToDirListItem(*r));
}

std::shared_ptr<respDir> kavelSimplifiedWrapper::ReadDir(std::string_view path, std::string_view sort_key,
                                                          std::string_view direction) {
  base::CancelFunc cancel;
  auto ctx = withDeadlineCtx(cancel);
  auto reader = UnderDeadline(ctx, cancel, [&](const base::ContextPtr& c) { return inFS->ReadDir(c, path); });
  if (!reader) return std::make_shared<respDir>(reader.error(), std::vector<jsapi::DirListItem>{});
  // The fallback for every word not matched below, which includes "namedf" and the empty string.
  kavel::DirSortBy key = kavel::DirSortDirsFirst;
  if (sort_key == "name") key = kavel::DirSortName;
  else if (sort_key == "size") key = kavel::DirSortSize;
  else if (sort_key == "time") key = kavel::DirSortModTime;
  // Only the exact word "desc" reverses the order; "DESC" or an empty direction sorts ascending.
  kavel::DirSortDirection dir = direction == "desc" ? kavel::DirSortDesc : kavel::DirSortAsc;
  (*reader)->Sort(key, dir);
  // The entries are copied out into plain items, so the result does not hold on to the reader.
  std::vector<jsapi::DirListItem> items;
  for (const kavel::FileInfo& fi : (*reader)->ListAll()) items.push_back(jsapi::FileInfoToDirListItem(fi));
  return std::make_shared<respDir>(base::Error(), std::move(items));
}

std::shared_ptr<respSize> kavelSimplifiedWrapper::TreeSize(std::string_view path) {
  base::CancelFunc cancel;
  auto ctx = withDeadlineCtx(cancel);
  auto r = UnderDeadline(ctx, cancel, [&](const base::ContextPtr& c) { return inFS->TreeSize(c, path); });
  // A failed call reports size 0, the same number an empty tree may give; Ok() tells them apart.
  if (!r) return std::make_shared<respSize>(r.error(), 0);
  return std::make_shared<respSize>(base::Error(), *r);
}

std::shared_ptr<respReadBytes> kavelSimplifiedWrapper::ReadFileAsBytes(std::string_view path, int64_t max_len,
                                                                       int64_t offset, int whence) {
  base::CancelFunc cancel;
  auto ctx = withDeadlineCtx(cancel);
  // Not UnderDeadline, because one context has to stay live across the stat, the open, the seek
  // and all the reads.
  CancelOnExit guard{cancel};
  auto fail = [](base::Error e) { return std::make_shared<respReadBytes>(std::move(e), Bytes{}); };

  // The stat comes before the open: it rules out directories and supplies the size that bounds the
  // read and its buffer.
  auto info = inFS->Stat(ctx, path);
  if (!info) return fail(info.error());
  if (info->IsDir()) return fail(base::Error("kavel: cannot read a directory"));
  if (max_len <= 0) max_len = kDefaultReadLength;
  if (offset < 0) offset = 0;
  // An offset equal to the size is accepted: offset 100 in a 100-byte file, counted from the
  // start, leads to an empty success, while 101 is an error.
  if (offset > info->Size()) return fail(base::Errorf("offset {} cannot be larger than file size {}", offset, info->Size()));

  // From the start, the back-end opens at the offset itself: streamed back-ends (encrypted,
  // object stores) can start there but cannot seek afterwards.
  const bool open_at = whence == kavel::SeekStart;
  auto file = inFS->Open(ctx, path, open_at ? offset : 0);
  if (!file) return fail(file.error());
  // Declared after guard and so destroyed before it: the file closes while its context is still
  // uncancelled.
  CloseOnExit closer{*file};

  // pos follows the file's real position, which the length below is computed from; a seek replaces
  // it with the position the back-end reports.
  int64_t pos = open_at ? offset : 0;
  if (offset > 0 && !open_at) {
    auto sought = (*file)->Seek(offset, whence);
    if (!sought) return fail(sought.error());
    pos = *sought;
  }
  // A seek from the end past the end of the file leaves nothing to read.
  int64_t length = std::min(info->Size() - pos, max_len);
  // With a size of 100, pos 90 and max_len 32, the smaller of 10 and 32 leaves 10 bytes. Returning
  // here also keeps a negative length from turning into a huge size_t in the buffer's allocation.
  if (length <= 0) return std::make_shared<respReadBytes>(base::Error(), Bytes{});

  // The whole requested range: a single read may deliver only part of it.
  Bytes data(static_cast<size_t>(length));
  size_t got = 0;
  // Each pass asks for just the missing part: if 10 bytes are wanted and the first read gives 6,
  // the next one asks for 4 and writes behind them.
  while (got < data.size()) {
    kavel::IOResult r = (*file)->Read(std::span<uint8_t>(data.data() + got, data.size() - got));
    // Counted before the checks, so bytes delivered together with the end-of-file mark are kept.
    got += r.n;
    // Tested before ok(), so reaching the end of the file is not reported as a failure. Any other
    // error drops the bytes read so far.
    if (r.eof()) break;
    if (!r.ok()) return fail(r.err);
    // A read that yields nothing and reports nothing would otherwise repeat forever.
    if (r.n == 0) break;
  }
  // Cuts off the zero-filled tail when the file ended earlier than the stat had promised.
  data.resize(got);
  return std::make_shared<respReadBytes>(base::Error(), std::move(data));
}

std::shared_ptr<respBase> kavelSimplifiedWrapper::WriteFileAsBytes(std::string_view path, const Bytes& data,
                                                                   int64_t offset, int whence) {
  base::CancelFunc cancel;
  auto ctx = withDeadlineCtx(cancel);
  CancelOnExit guard{cancel};
  // Write-only alone: the file is neither created nor truncated, so a script patching part of
  // a file keeps the bytes beyond those it writes.
  auto file = inFS->OpenFile(ctx, path, kavel::OpenWriteOnly);
  if (!file) return std::make_shared<respBase>(file.error());
  // Holds the first failure. There is no early return from here on, so the file is closed on every
  // path, and the close is done by hand because its result counts.
  base::Error err;
  if (offset != 0) {
    // Negative offsets reach Seek here, whereas reading raises them to 0 first.
    if (auto sought = (*file)->Seek(offset, whence); !sought) err = sought.error();
  }
  // Skipped after a failed seek, since the bytes would land at the wrong position.
  if (err.ok()) err = (*file)->Write(std::span<const uint8_t>(data.data(), data.size())).err;
  // Buffering back-ends (the encrypted disk, object stores) store the bytes at the close, so its
  // failure is the result when everything before went well.
  if (auto closed = (*file)->Close(); err.ok() && !closed) err = closed.error();
  return std::make_shared<respBase>(err);
}

void kavelSimplifiedWrapper::Describe(ObjectSpec& spec) {
  using R = std::shared_ptr<HostObject>;
  // The context is made when a method is called, not when it is described. The methods copy this
  // helper with [=, this], because the local is gone once Describe returns.
  auto deadline_call = [this](auto&& op) {
    base::CancelFunc cancel;
    auto ctx = withDeadlineCtx(cancel);
    return UnderDeadline(ctx, cancel, op);
  };
  // File systems keep the system clock's times, which reach from 1677-09-21 to 2262-04-11.
  auto date_arg = [](Args& a, size_t i) {
    auto t = asTime(a.Export(i));
    // Bad dates are thrown as script errors, so Chtimes stops before the back-end is called and
    // gives no result object.
    if (!t) throw ScriptError("could not convert argument to a date-time", ScriptError::kTypeError);
    auto clock_time = SystemTimeOf(*t);
    if (!clock_time)
      throw ScriptError("the date-time is outside the range of file times (1677-09-21 to 2262-04-11)",
                        ScriptError::kRangeError);
    return *clock_time;
  };
  spec.Method("Stat", [this](Args& a) { return HostValue(R(Stat(a.Text(0)))); });
  spec.Method("Lstat", [this](Args& a) { return HostValue(R(Lstat(a.Text(0)))); });
  spec.Method("ReadDir", [this](Args& a) { return HostValue(R(ReadDir(a.Text(0), a.Text(1), a.Text(2)))); });
  spec.Method("Mkdir", [=, this](Args& a) {
    // Arguments are read into locals first. The inner lambda borrows them, which holds because
    // deadline_call runs it before returning; the methods below follow the same pattern.
    std::string p = a.Text(0);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Mkdir(c, p); }))));
  });
  spec.Method("MkdirAll", [=, this](Args& a) {
    std::string p = a.Text(0);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->MkdirAll(c, p); }))));
  });
  spec.Method("Rmdir", [=, this](Args& a) {
    std::string p = a.Text(0);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Rmdir(c, p); }))));
  });
  spec.Method("Rename", [=, this](Args& a) {
    std::string from = a.Text(0), to = a.Text(1);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Rename(c, from, to); }))));
  });
  spec.Method("Remove", [=, this](Args& a) {
    std::string p = a.Text(0);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Remove(c, p); }))));
  });
  spec.Method("RemoveAll", [=, this](Args& a) {
    std::string p = a.Text(0);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->RemoveAll(c, p); }))));
  });
  spec.Method("TreeSize", [this](Args& a) { return HostValue(R(TreeSize(a.Text(0)))); });
  spec.Method("Symlink", [=, this](Args& a) {
    // The first argument is what the link points to, the second is the link to create.
    std::string target = a.Text(0), link = a.Text(1);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Symlink(c, target, link); }))));
  });
  spec.Method("Chown", [=, this](Args& a) {
    std::string p = a.Text(0);
    int uid = static_cast<int>(a.Int(1)), gid = static_cast<int>(a.Int(2));
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Chown(c, p, uid, gid); }))));
  });
  spec.Method("Chmod", [=, this](Args& a) {
    std::string p = a.Text(0);
    // The number is taken as it stands: 0o755 and 493 are the same mode, while decimal 755 is a
    // different one.
    auto mode = static_cast<kavel::FileMode>(a.Int(1));
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Chmod(c, p, mode); }))));
  });
  spec.Method("Chtimes", [=, this](Args& a) {
    std::string p = a.Text(0);
    // Both dates are converted before the call, so a bad second date also leaves the file's times
    // unchanged.
    auto atime = date_arg(a, 1), mtime = date_arg(a, 2);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Chtimes(c, p, atime, mtime); }))));
  });
  spec.Method("Truncate", [=, this](Args& a) {
    std::string p = a.Text(0);
    int64_t size = a.Int(1);
    return HostValue(R(Base(deadline_call([&](const base::ContextPtr& c) { return inFS->Truncate(c, p, size); }))));
  });
  spec.Method("ReadFileAsBytes", [this](Args& a) {
    return HostValue(R(ReadFileAsBytes(a.Text(0), a.Int(1), a.Int(2), static_cast<int>(a.Int(3)))));
  });
  spec.Method("ReadFileAsText", [this](Args& a) {
    auto r = ReadFileAsBytes(a.Text(0), a.Int(1), a.Int(2), static_cast<int>(a.Int(3)));
    // The bytes go into the string unchanged, and max_len counts bytes: a limit of 2 cuts a
    // three-byte UTF-8 character apart. After a failure the data is empty and err carries the
    // reason, so one return serves both cases.
    return HostValue(R(std::make_shared<respReadString>(r->err, std::string(r->data.begin(), r->data.end()))));
  });
  spec.Method("ReadFileAsHex", [this](Args& a) {
    auto r = ReadFileAsBytes(a.Text(0), a.Int(1), a.Int(2), static_cast<int>(a.Int(3)));
    // Offset and length count file bytes, not digits; 16 bytes read become 32 hex digits.
    return HostValue(R(std::make_shared<respReadString>(r->err, base::HexEncode(r->data))));
  });
  spec.Method("WriteFileAsBytes", [this](Args& a) {
    std::string p = a.Text(0);
    Bytes data = a.ByteArg(1);
    return HostValue(R(WriteFileAsBytes(p, data, a.Int(2), static_cast<int>(a.Int(3)))));
  });
  spec.Method("WriteFileAsText", [this](Args& a) {
    std::string p = a.Text(0), text = a.Text(1);
    return HostValue(R(WriteFileAsBytes(p, Bytes(text.begin(), text.end()), a.Int(2), static_cast<int>(a.Int(3)))));
  });
  spec.Method("WriteFileAsHex", [this](Args& a) {
    std::string p = a.Text(0);
    auto data = base::HexDecode(a.Text(1));
    // The text is decoded before the file is opened, so malformed hex leaves the file untouched.
    if (!data) return HostValue(R(std::make_shared<respBase>(data.error())));
    return HostValue(R(WriteFileAsBytes(p, *data, a.Int(2), static_cast<int>(a.Int(3)))));
  });
  spec.Method("ImportFile", [this](Args& a) {
    std::string local = a.Text(0), vpath = a.Text(1);
    // Import and export take no context, so the wrapper's deadline is not handed to them. Both
    // take the source first: local path then virtual path here, the reverse in ExportFile.
    return HostValue(R(Base(inFS->ImportFile(local, vpath))));
  });
  spec.Method("ExportFile", [this](Args& a) {
    std::string vpath = a.Text(0), local = a.Text(1);
    return HostValue(R(Base(inFS->ExportFile(vpath, local))));
  });
  // Copy and move share their argument order: the path here, the other wrapper, the path there. No
  // deadline context is passed for these either.
  auto cross = [this](Args& a, bool move) {
    std::string here = a.Text(0), there = a.Text(2);
    auto other = a.Object<iKavelSimplifiedWrapper>(1);
    if (!other) return HostValue(R(std::make_shared<respBase>(base::Error("kavel: the target is not a virtual file system"))));
    // Kept in a local so that the other file system stays held for the length of the call.
    kavel::VirtualFSPtr target = other->innerFS();
    return HostValue(R(Base(move ? inFS->MoveToVFS(here, *target, there) : inFS->CopyToVFS(here, *target, there))));
  };
  spec.Method("CopyToVFS", [cross](Args& a) { return cross(a, false); });
  spec.Method("MoveToVFS", [cross](Args& a) { return cross(a, true); });
}

// ---- construction ----

base::Result<std::shared_ptr<iKavelSimplifiedWrapper>> newVirtualFS(engine::ScriptRun& run,
                                                                    std::string_view vfstype,
                                                                    std::string_view target,
                                                                    std::string_view payload) {
  // The checks run from cheap to costly: empty arguments, then the word itself, and only then the
  // request and the back-end.
  if (vfstype.empty()) return base::Fail(base::Error("kavel: invalid argument: vfstype"));
  if (target.empty()) return base::Fail(base::Error("kavel: invalid argument: target"));
  // Type words match exactly; a misspelt one is refused rather than read as a local disk
  // rooted at what was meant as a remote target.
  static constexpr std::string_view kKnown[] = {"S3", "GCP", "Disk", "FERROX", "SFTP", "Azure"};
  if (std::find(std::begin(kKnown), std::end(kKnown), vfstype) == std::end(kKnown))
    return base::Fail(base::Errorf("kavel: unknown VFS type {}", base::QuoteText(vfstype)));
  std::string type(vfstype);

  VFSBackendRequest req;
  req.type = type;
  req.target = std::string(target);
  req.payload = std::string(payload);
  // One entry, granting all permissions at "/", the top of the virtual tree.
  req.checker = kavel::NewPermChecker({{"/", kavel::AllPerms()}});
  req.log = run.LogCallback();
  req.session = run.currentScriptID();
  req.user = run.currentUsername();

  base::Result<kavel::VirtualFSPtr> fs;
  // A disk is built directly; neither the lookup of registered back-ends nor CloudBackend is
  // consulted for it.
  if (type == "Disk") {
    fs = NewDiskFS(req);
  } else {
    if (type == "FERROX") {
      // The hook is optional and may also return no client. Both cases end here, so a constructor
      // that receives a FERROX request finds a client in it.
      if (!run.cfg().GetFerroxClient)
        return base::Fail(base::Error("kavel: FERROX support not available (GetFerroxClient not configured)"));
      req.ferrox_client = run.cfg().GetFerroxClient();
      if (!req.ferrox_client.has_value()) return base::Fail(base::Error("kavel: FERROX client not available"));
    }
    // Registered back-ends come first, so one registered as "S3" takes the place of the cloud
    // constructor. "SFTP" and "FERROX" have no fallback, because CloudBackend returns an empty
    // function for them.
    VFSBackendCtor ctor = FindVFSBackend(type);
    if (!ctor) ctor = CloudBackend(type);
    if (!ctor) return base::Fail(base::Errorf("kavel: {} support not available in this build", type));
    fs = ctor(req);
  }
  if (!fs) return base::Fail(fs.error());
  // The deadline is copied once, so all calls on this wrapper count down to the same moment rather
  // than each getting a fresh allowance.
  return std::shared_ptr<iKavelSimplifiedWrapper>(std::make_shared<kavelSimplifiedWrapper>(run.deadline(), *fs));
}

void InstallKavelFuncs(Runtime& rt, engine::ScriptRun& run) {
  // These texts are the ones newVirtualFS and ReadDir compare against, so a change here needs the
  // same change there. FromStart, FromCurrent and FromEnd are passed on as whence.
  static const std::pair<const char*, HostValue> kConstants[] = {
      {"VfsTypeDisk", "Disk"},   {"VfsTypeS3", "S3"},       {"VfsTypeAzure", "Azure"},
      {"VfsTypeGCS", "GCP"},     {"VfsTypeSFTP", "SFTP"},   {"VfsTypeFERROX", "FERROX"},
      {"SortByName", "name"},    {"SortByNameDirsFirst", "namedf"},
      {"SortBySize", "size"},    {"SortByTime", "time"},    {"SortAsc", "asc"},
      {"SortDesc", "desc"},      {"FromStart", 0},          {"FromCurrent", 1},
      {"FromEnd", 2}};
  for (const auto& [name, value] : kConstants) rt.SetGlobal(name, value);

  rt.SetGlobal("VirtualFS", HostValue::Constructor([&run](Args& a) -> HostValue {
    std::string type = a.Text(0), target = a.Text(1), payload = a.Text(2);
    auto fs = newVirtualFS(run, type, target, payload);
    if (!fs) throw HostAbort(fs.error());
    return std::shared_ptr<HostObject>(*fs);
  }));
  // Without a configured lookup the global is not set by this function.
  if (run.cfg().GetVFSByName) {
    rt.SetGlobal("VirtualFSByName", HostValue::Constructor([&run](Args& a) -> HostValue {
      std::string name = a.Text(0);
      auto def = run.cfg().GetVFSByName(name);
      // The prefix names the file system asked for; the longer prefix below separates a definition
      // that was found but could not be built from one that was not found.
      if (!def) throw HostAbort(base::Error::Wrap(def.error(), fmt::format("new VirtualFSByName({}): ", base::QuoteText(name))));
      auto fs = newVirtualFS(run, def->Type, def->Target, def->Payload);
      if (!fs) {
        throw HostAbort(base::Error::Wrap(
            fs.error(), fmt::format("new VirtualFSByName({}): could not construct VFS: ", base::QuoteText(name))));
      }
      return std::shared_ptr<HostObject>(*fs);
    }));
  }
}

}  // namespace skrivo::api::vfs
