// The SFTP file system against a real OpenSSH server on loopback: the shared conformance table,
// host-key pinning, reconnection after the server restarts, and the option and URL rules.
#include "kavel/sftpfs/sftp_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/testing/sshd_server.h"
#include "kavel/kavel/conformance_test.h"
#include "kavel/localfs/local_fs.h"
#include "nakku/url.h"

// jemalloc's control interface, where jemalloc is the allocator (not in the sanitizer build).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace kavel::sftpfs {
namespace {

namespace fs = std::filesystem;
using base::testing::SshdServer;
using kavel::testing::FsConformance;

// One server for the whole binary; tests that restart it leave it running.
SshdServer& Server() {
  static std::unique_ptr<SshdServer> server = [] {
    auto s = SshdServer::Start();
    if (!s) {
      ADD_FAILURE() << s.error().message();
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

// A fresh folder below the server's home for each instance.
std::string FreshBase() {
  static std::atomic<int> n{0};
  std::string dir = Server().home() + "/t" + std::to_string(n++);
  fs::create_directories(dir);
  return dir;
}

// The server's SHA256 fingerprint as a target's query value: unpadded, "+" escaped.
std::string PinnedSha256() {
  std::string out;
  for (char c : Server().host_key_sha256()) {
    if (c == '=') break;
    out += c == '+' ? std::string("%2B") : std::string(1, c);
  }
  return out;
}

std::string Target(const std::string& base, const std::string& extra = "") {
  const SshdServer& s = Server();
  return "sftp://" + s.user() + "@127.0.0.1:" + std::to_string(s.port()) + base +
         "?hostKeyFingerprint=" + PinnedSha256() + extra;
}

base::Result<VirtualFSPtr> Connect(const std::string& base, PermissionCheckerPtr checker, LogCB log = {},
                                   std::vector<Option> more = {}) {
  std::vector<Option> opts = {
      sftpfs::WithPermissionChecker(std::move(checker)), sftpfs::WithLogCallback(std::move(log)),
      WithPrivateKey(Server().ClientKeyText()), WithRetryInterval(std::chrono::milliseconds(1))};
  for (auto& o : more) opts.push_back(std::move(o));
  opts.push_back(WithURL(Target(base)));
  return New(opts);
}

INSTANTIATE_TEST_SUITE_P(
    Sftp, FsConformance,
    ::testing::Values(kavel::testing::FsFactory{
        "OpenSSH",
        [](PermissionCheckerPtr checker) -> base::Result<VirtualFSPtr> { return Connect(FreshBase(), checker); }}),
    kavel::testing::FsFactoryName);

PermissionCheckerPtr All() { return NewPermChecker({{"/", AllPerms()}}); }

// This thread's minor page faults so far.
long ThreadMinorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

struct LogLine {
  std::string op, step, err;
};

class SftpFSTest : public ::testing::Test {
 protected:
  LogCB Recorder() {
    return [this](scribbet::Severity, std::string_view, std::string_view op, std::string_view step,
                  const base::Error& err, Time, int64_t, int64_t, std::span<const LogKV> kvs) {
      std::lock_guard lock(mu_);
      std::string text = err.message();
      for (const auto& kv : kvs) text += " " + kv.Key + "=" + LogValueText(kv.Value);
      lines_.push_back({std::string(op), std::string(step), text});
    };
  }
  bool Logged(std::string_view op, std::string_view step) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.op == op && l.step == step) return true;
    return false;
  }
  std::string AllLogText() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l.op + " " + l.step + " " + l.err + "\n";
    return out;
  }
  std::mutex mu_;
  std::vector<LogLine> lines_;
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(SftpFSTest, OptionsAreCheckedInOrderBeforeAnythingIsDialled) {
  struct Case {
    std::vector<Option> opts;
    base::Error want;
  };
  const Case cases[] = {
      {{}, ErrNilPermChecker},
      {{sftpfs::WithPermissionChecker(All()), WithURL("ftp://host/x")}, ErrSftpHostNotSet},
      {{sftpfs::WithPermissionChecker(All()), WithURL("sftp://host/x")}, ErrSftpUserNotSet},
      {{sftpfs::WithPermissionChecker(All()), WithURL("sftp://bob@host/x")}, ErrNoSftpCredentials},
  };
  for (const auto& c : cases) {
    auto fs = New(c.opts);
    ASSERT_FALSE(fs.has_value());
    EXPECT_EQ(fs.error(), c.want) << fs.error().message();
  }
  // Secrets in the target are refused: targets are stored and shown in clear.
  for (const char* target : {"sftp://bob:secret@host/x", "sftp://bob@host/x?privateKey=abc",
                             "sftp://bob@host/x?privateKeyPass=p"}) {
    auto fs = New({sftpfs::WithPermissionChecker(All()), WithPassword("pw"), WithURL(target)});
    ASSERT_FALSE(fs.has_value()) << target;
    EXPECT_NE(fs.error().message().find("put it in the payload"), std::string::npos) << fs.error().message();
    EXPECT_EQ(fs.error().message().find("secret"), std::string::npos);
  }
  auto bad_key = New({sftpfs::WithPermissionChecker(All()), WithSftpUser("bob"), WithPrivateKey("not a key"),
                      WithURL("sftp://127.0.0.1:1/x")});
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_NE(bad_key.error().message().find("private key"), std::string::npos);
}

TEST_F(SftpFSTest, TheTargetSetsWhatItCarries) {
  Settings s;
  s.user = "payload-user";
  s.password = "payload-pass";
  WithURL("SFTP://[::1]:2222/in/../out/?maxRetries=x&retryInterval=5&hostKeyFingerprint=SHA256:abc")(s);
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.port, 2222);
  EXPECT_EQ(s.path, "/out");
  EXPECT_EQ(s.user, "payload-user");
  EXPECT_EQ(s.password, "payload-pass");
  EXPECT_EQ(s.max_retries, 3);
  EXPECT_EQ(s.retry_interval, std::chrono::seconds(5));
  EXPECT_EQ(s.host_key_fingerprint, "SHA256:abc");
  WithURL("sftp://alice:@h/")(s);  // an empty password part clears the payload's
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.path, "");
  EXPECT_TRUE(s.url_secret.empty());
  WithURL("sftp://h/x?retryInterval=soon")(s);
  EXPECT_EQ(s.retry_interval, std::chrono::seconds(5));

  SftpPayload empty = ValidSftpPayloadFromString("");
  EXPECT_EQ(empty.MaxRetries, 3);
  EXPECT_EQ(empty.RetryInterval, "1s");
  SftpPayload p = ValidSftpPayloadFromString(R"({"username":"u","password":"p","max_retries":5,"retry_interval":"1m30s"})");
  EXPECT_EQ(p.Username, "u");
  EXPECT_EQ(p.MaxRetries, 5);
  EXPECT_EQ(p.RetryIntervalDuration(), std::chrono::seconds(90));
  EXPECT_EQ(ValidSftpPayloadFromString("{}").RetryIntervalDuration(), std::chrono::seconds(1));
}

TEST_F(SftpFSTest, HostKeyFingerprintForms) {
  // A key whose digests are the bytes 0, 1, 2, ...
  sftpconn::HostKeyPrints server;
  for (int i = 0; i < 32; i++) {
    if (i < 16) server.md5_digest += static_cast<char>(i);
    server.sha256_digest += static_cast<char>(i);
  }
  struct Case {
    const char* configured;
    bool match;
  };
  const Case cases[] = {{"SHA256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true},
                        {"sha256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
                        {"  AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n", true},
                        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh4", false},
                        {"00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F", true},
                        {"MD5:00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f", true},
                        {"000102030405060708090a0b0c0d0e0f", true},
                        {"00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:00", false}};
  for (const auto& c : cases) {
    auto m = HostKeyFingerprintMatches(c.configured, server);
    ASSERT_TRUE(m.has_value()) << c.configured;
    EXPECT_EQ(*m, c.match) << c.configured;
  }
  for (const char* bad : {"nonsense", "SHA256:AAEC", "aa:bb:cc"}) {
    auto m = HostKeyFingerprintMatches(bad, server);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error(), ErrBadHostKeyFingerprint) << bad;
  }
}

TEST_F(SftpFSTest, AServerIsTrustedOnlyByItsPinnedKey) {
  const std::string base = FreshBase();
  const std::string key = Server().ClientKeyText();
  auto connect = [&](const std::string& query) {
    const SshdServer& s = Server();
    return New({sftpfs::WithPermissionChecker(All()), WithPrivateKey(key),
                WithURL("sftp://" + s.user() + "@127.0.0.1:" + std::to_string(s.port()) + base + query)});
  };
  auto unpinned = connect("");
  ASSERT_FALSE(unpinned.has_value());
  std::string sha = Server().host_key_sha256();
  while (sha.back() == '=') sha.pop_back();
  EXPECT_NE(unpinned.error().message().find(sha), std::string::npos) << unpinned.error().message();
  auto wrong = connect("?hostKeyFingerprint=SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrHostKeyMismatch)) << wrong.error().message();
  EXPECT_NE(wrong.error().message().find("the server presented " + sha), std::string::npos)
      << wrong.error().message();
  // The pin as "ssh-keygen -l" prints it and as other tools do: with the base64 padding, or
  // without the "SHA256:" prefix.
  for (const std::string& pin : {sha, Server().host_key_sha256(), sha.substr(7)}) {
    auto pinned = connect("?hostKeyFingerprint=" + nakku::PercentEncode(pin));
    EXPECT_TRUE(pinned.has_value()) << pin << ": " << pinned.error().message();
  }
  auto md5 = connect("?hostKeyFingerprint=MD5:" + Server().host_key_md5());
  ASSERT_TRUE(md5.has_value()) << md5.error().message();
  auto f = (*md5)->AbsPathInTargetFS("/a");
  EXPECT_EQ(*f, "sftp://" + Server().user() + "@127.0.0.1" + base + "/a");
}

// Restarts the server under a connected file system: the next operation reconnects; a server
// that comes back with another host key is refused.
TEST_F(SftpFSTest, ReconnectsAfterTheServerRestartsAndRefusesAChangedHostKey) {
  const std::string base = FreshBase();
  std::ofstream(base + "/f.txt") << "hello";
  auto made = Connect(base, All(), Recorder());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  VirtualFS& fs = **made;
  ASSERT_TRUE(fs.Stat(ctx_, "/f.txt").has_value());

  // A write under way when the connection drops is not sent again on the new one.
  auto w = fs.OpenFile(ctx_, "/half.bin", OpenCopyTarget);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  std::string chunk(64 * 1024, 'x');
  ASSERT_TRUE(WriteAll(**w, chunk).has_value());

  ASSERT_TRUE(Server().Restart().has_value());
  auto again = fs.Stat(ctx_, "/f.txt");
  ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << AllLogText();
  EXPECT_EQ(again->Size(), 5);
  EXPECT_TRUE(Logged("reconnect", "success"));
  EXPECT_TRUE(Logged("resolvePath", "retryCycle"));

  auto more = (*w)->Write(AsBytes(chunk));
  auto closed = (*w)->Close();
  EXPECT_FALSE(more.ok() && closed.has_value()) << "the old file must report the lost connection";
  auto half = fs.Stat(ctx_, "/half.bin");
  ASSERT_TRUE(half.has_value());
  EXPECT_LE(half->Size(), static_cast<int64_t>(chunk.size()));

  // The same address with a new key: the reconnect's handshake fails on the pin.
  ASSERT_TRUE(Server().Restart(/*new_host_key=*/true).has_value());
  auto refused = fs.Stat(ctx_, "/f.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrHostKeyMismatch)) << refused.error().message();
}

TEST_F(SftpFSTest, RetriesAreBoundedAndADetachedInstanceStaysDetached) {
  const std::string base = FreshBase();
  auto none = Connect(base, All(), Recorder(), {WithMaxRetries(-1)});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  auto missing = (*none)->Stat(ctx_, "/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrMaxRetries);

  auto made = Connect(base, All(), Recorder());
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE((*made)->Detach().has_value());
  auto st = (*made)->Stat(ctx_, "/");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ErrDetached);
  EXPECT_TRUE((*made)->Detach().has_value());
  EXPECT_EQ(*(*made)->AbsPathInVFS("a//b/"), "/a/b");  // path operations keep working
}

TEST_F(SftpFSTest, SymbolicLinksAndTheirChecks) {
  const std::string base = FreshBase();
  std::ofstream(base + "/a") << "a";
  auto made = Connect(base, NewPermChecker({{"/", AllPerms()}, {"/nolinks", {PermListDir, PermMakeDir}}}));
  ASSERT_TRUE(made.has_value());
  VirtualFS& fs = **made;
  ASSERT_TRUE(fs.Symlink(ctx_, "/a", "/l").has_value());
  EXPECT_EQ(fs::read_symlink(base + "/l").string(), base + "/a");  // absolute, with the base path
  EXPECT_EQ(fs.Symlink(ctx_, "/missing", "/l2").error(), ErrSymlinkTargetMissing);
  EXPECT_EQ(fs.Symlink(ctx_, "/a", "/l").error(), ErrSymlinkNameExists);
  ASSERT_TRUE(fs.Mkdir(ctx_, "/nolinks").has_value());
  EXPECT_EQ(fs.Symlink(ctx_, "/a", "/nolinks/l").error(), ErrPermSymlink);
  auto lst = fs.Lstat(ctx_, "/l");
  ASSERT_TRUE(lst.has_value());
  EXPECT_TRUE(lst->IsSymlink());
  fs::remove(base + "/a");
  EXPECT_TRUE(IsNotExist(fs.Lstat(ctx_, "/l").error()));  // a dangling link fails the resolution
}

// Source and target on one connection: the streams of the two open files take turns on it.
TEST_F(SftpFSTest, CopiesWithinOneInstanceShareItsConnection) {
  const std::string base = FreshBase();
  std::string data(3 * 1024 * 1024 + 11, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(base + "/src.bin", std::ios::binary) << data;
  auto made = Connect(base, All());
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE((*made)->CopyToVFS("/src.bin", **made, "/copy/dst.bin").has_value());
  StringWriter w;
  ASSERT_TRUE((*made)->ExportToWriter("/copy/dst.bin", w).has_value());
  EXPECT_TRUE(w.str() == data);
  // Reads and writes of two files interleaved by hand.
  auto a = (*made)->Open(ctx_, "/src.bin", 0);
  auto b = (*made)->OpenFile(ctx_, "/copy/b.bin", OpenCopyTarget);
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::string buf(100000, '\0');
  std::span<uint8_t> span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  std::string copied;
  for (int i = 0; i < 5; ++i) {
    IOResult r = (*a)->Read(span);
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_TRUE(WriteAll(**b, std::string_view(buf.data(), r.n)).has_value());
    ASSERT_TRUE((*made)->Stat(ctx_, "/src.bin").has_value());
    copied.append(buf.data(), r.n);
  }
  ASSERT_TRUE((*b)->Close().has_value());
  ASSERT_TRUE((*a)->Close().has_value());
  StringWriter wb;
  ASSERT_TRUE((*made)->ExportToWriter("/copy/b.bin", wb).has_value());
  EXPECT_TRUE(wb.str() == copied);
  EXPECT_TRUE(copied == data.substr(0, copied.size()));
}

TEST_F(SftpFSTest, SpaceAndUnsupportedHashing) {
  auto made = Connect(FreshBase(), All());
  ASSERT_TRUE(made.has_value());
  auto st = (*made)->StatVFS(ctx_, "/");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto free = (*made)->GetFreeSpace(ctx_, "/");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0);
  EXPECT_EQ((*made)->Hash(ctx_, "/", "md5", 0, 0).error(), ErrNotSupportedByVFS);
  EXPECT_TRUE(static_cast<SftpFS&>(**made).Probe(ctx_).has_value());
  EXPECT_EQ((*made)->SvcName(), "vfs-sftp");
}

// The largest size a file of dir's file system may reach (writes past it fail with EFBIG), or 0
// when none is found below 2^62.
int64_t MaxFileSize(const std::string& dir) {
  const std::string probe = dir + "/.size-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  auto fits = [fd](int64_t end) {
    const bool ok = ::pwrite(fd, "x", 1, end - 1) == 1;
    if (::ftruncate(fd, 0) != 0) return false;
    return ok;
  };
  int64_t lo = 1, hi = int64_t(1) << 62;  // lo fits; hi does not, once checked
  if (fits(hi)) hi = 0;
  while (hi > 0 && hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return hi > 0 ? lo : 0;
}

// A folder whose entries the server's user cannot change: read-only, and for root (whom no
// mode stops) immutable as well; writable again when this goes.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {
      ok_ = true;
      return;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!ok_) why_ = std::string("cannot make ") + path_ + " immutable: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  ~ReadOnlyFolder() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    fs::permissions(path_, fs::perms::owner_all);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool ok_ = false;
  std::string why_;
};

// A write stream's requests and the close behind them travel together: a write that fails in
// the middle of them fails the file's Close (never a success), and every answer of the batch is
// taken off the connection, so the next file on it gets its own.
TEST_F(SftpFSTest, AWriteFailingInsideAPipelinedBatchFailsItsOwnFile) {
  const std::string base = FreshBase();
  const int64_t limit = MaxFileSize(base);
  if (limit == 0) GTEST_SKIP() << "the file system of " << base << " has no file size limit below 2^62";
  auto made = Connect(base, All());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  VirtualFS& vfs = **made;
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 999);

  auto edge = vfs.OpenFile(ctx_, "/edge.bin", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(edge.has_value()) << edge.error().message();
  // The first write lies below the limit, the ones after it reach past it.
  const int64_t start = (limit - 300 * 1024) / 4096 * 4096;
  ASSERT_TRUE((*edge)->Seek(start, SeekStart).has_value());
  IOResult w = (*edge)->Write(AsBytes(data));
  auto closed = (*edge)->Close();
  ASSERT_FALSE(w.ok() && closed.has_value()) << "a write past the size limit was reported as done";
  const base::Error& err = w.ok() ? closed.error() : w.err;
  EXPECT_EQ(err.message(), "failure");
  EXPECT_EQ(fs::file_size(base + "/edge.bin"), static_cast<uintmax_t>(limit));

  for (const char* name : {"/after.bin", "/again.bin"}) {
    auto next = vfs.OpenFile(ctx_, name, OpenCopyTarget);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_TRUE(WriteAll(**next, data).has_value());
    ASSERT_TRUE((*next)->Close().has_value()) << name;
    StringWriter back;
    ASSERT_TRUE(vfs.ExportToWriter(name, back).has_value());
    EXPECT_TRUE(back.str() == data) << name;
  }
}

// A large write streams without faulting memory in for the bytes it sends: the SSH layer's
// buffer of each packet is reused as it is, not handed back to the kernel and faulted in anew
// (a page fault for every 4 KiB sent, a third of the sending thread's time).
TEST_F(SftpFSTest, ALargeWriteDoesNotFaultInMemoryForWhatItSends) {
  if (mallctl == nullptr) GTEST_SKIP() << "the program runs without jemalloc";
  auto made = Connect(FreshBase(), All());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 999);
  auto f = (*made)->OpenFile(ctx_, "/big.bin", OpenCopyTarget);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(WriteAll(**f, data).has_value());  // the buffers have grown to their size
  constexpr int kMiB = 64;
  const long before = ThreadMinorFaults();
  for (int i = 1; i < kMiB; i++) ASSERT_TRUE(WriteAll(**f, data).has_value());
  const long faults = ThreadMinorFaults() - before;
  ASSERT_TRUE((*f)->Close().has_value());
  // A page for every 4 KiB would be some sixteen thousand.
  EXPECT_LT(faults, kMiB * 256 / 10) << faults << " page faults while " << kMiB << " MiB went out";
}

// Copies from the local file system, file after file as a batch copy runs them: those whose
// target folder refuses new files fail, each with its own error, and the others land whole.
TEST_F(SftpFSTest, CopiesIntoAFolderThatRefusesNewFilesFailForThoseFilesOnly) {
  const std::string base = FreshBase();
  const std::string src_dir = base + "/../" + fs::path(base).filename().string() + "-src";
  fs::create_directories(src_dir);
  ReadOnlyFolder closed(base + "/closed");
  if (!closed.ok()) GTEST_SKIP() << closed.why();
  struct Case {
    std::string path;
    size_t size;
    bool lands;
  };
  const Case cases[] = {{"/open/a.bin", 4096, true},
                        {"/closed/b.bin", 4096, false},
                        {"/open/c.bin", 300 * 1024, true},
                        {"/closed/d.bin", 300 * 1024, false},
                        {"/e.bin", 1, true},
                        {"/closed/f.bin", 0, false},
                        {"/open/g.bin", 0, true}};
  auto all = All();
  auto local = localfs::New({kavel::WithRoot(src_dir), kavel::WithPermissionChecker(all)});
  ASSERT_TRUE(local.has_value()) << local.error().message();
  auto made = Connect(base, all);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::map<std::string, std::string> contents;
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + c.path.size());
    fs::create_directories(fs::path(src_dir + c.path).parent_path());
    std::ofstream(src_dir + c.path, std::ios::binary) << data;
    contents[c.path] = data;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto copied = (*local)->CopyToVFS(c.path, **made, c.path);
    EXPECT_EQ(copied.has_value(), c.lands) << (copied ? "" : copied.error().message());
    if (!c.lands) {
      if (!copied.has_value()) {
        EXPECT_EQ(copied.error().message(), "permission denied");
      }
      EXPECT_FALSE(fs::exists(base + c.path));
      continue;
    }
    StringWriter back;
    ASSERT_TRUE((*made)->ExportToWriter(c.path, back).has_value());
    EXPECT_TRUE(back.str() == contents[c.path]);
  }
  fs::remove_all(src_dir);
}

// Copies from the local file system with whatever stands at the target on the server: those
// that can land do so whole (replacing a longer file, making missing folders, over a connection
// that was lost), the others fail with the error of the call that refused them, logged under
// that call's step, and leave the target as it was.
TEST_F(SftpFSTest, CopiesLandWholeOrFailAtTheStepThatRefusesThem) {
  const std::string base = FreshBase();
  const std::string src_dir = base + "-src";
  fs::create_directories(src_dir);
  PermList no_make = AllPerms(), no_upload = AllPerms();
  std::erase(no_make, PermMakeDir);
  std::erase(no_upload, PermUpload);
  auto perms = NewPermChecker({{"/", AllPerms()}, {"/nomake", no_make}, {"/noupload", no_upload}});
  auto local = localfs::New({kavel::WithRoot(src_dir), kavel::WithPermissionChecker(All()),
                             kavel::WithLogCallback(Recorder())});
  ASSERT_TRUE(local.has_value()) << local.error().message();
  auto made = Connect(base, perms);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto file = [](const std::string& path, size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'o');
  };
  struct Case {
    std::string target;
    std::function<void()> before;  // what stands on the server
    std::string error;             // empty: the copy lands
    std::string step;
  };
  const Case cases[] = {
      {"/f.bin", [] {}, "", ""},
      {"/longer.bin", [&] { file(base + "/longer.bin", 100 * 1024); }, "", ""},
      {"/new/deeper/f.bin", [] {}, "", ""},
      {"/after-restart.bin", [] { ASSERT_TRUE(Server().Restart().has_value()); }, "", ""},
      {"/dir", [&] { fs::create_directories(base + "/dir/inside"); }, ErrNotAFile.message(), "targetVfs.OpenFile"},
      {"/plain/f.bin", [&] { file(base + "/plain", 10); }, ErrObjectNotDir.message(), "targetVfs.MkdirAll"},
      {"/nomake/sub/f.bin", [&] { fs::create_directories(base + "/nomake/sub"); },
       PermError(PermMakeDir).message(), "targetVfs.MkdirAll"},
      {"/noupload/f.bin", [&] { fs::create_directories(base + "/noupload"); }, PermError(PermUpload).message(),
       "targetVfs.OpenFile"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    std::string data(4096 + i * 1000, '\0');
    for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(j * 31 + i);
    const std::string source = "/src" + std::to_string(i) + ".bin";
    std::ofstream(src_dir + source, std::ios::binary) << data;
    c.before();
    const std::string remote = base + c.target;
    const bool existed = fs::exists(remote);
    const auto size_before = existed && fs::is_regular_file(remote) ? fs::file_size(remote) : 0;
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    auto copied = (*local)->CopyToVFS(source, **made, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(copied.has_value()) << copied.error().message() << "\n" << AllLogText();
      std::ifstream in(remote, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data);
      continue;
    }
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), c.error);
    EXPECT_TRUE(Logged("CopyToVFS", c.step)) << AllLogText();
    EXPECT_EQ(fs::exists(remote), existed);
    if (existed && fs::is_regular_file(remote)) {
      EXPECT_EQ(fs::file_size(remote), size_before);
    }
  }
  fs::remove_all(src_dir);
}

}  // namespace
}  // namespace kavel::sftpfs
