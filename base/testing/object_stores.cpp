/*
 * Runs a local node program that speaks the S3, Azure Blob or Google Cloud Storage protocol, and
 * hands its address and credentials to the caller. Start drives the work in a fixed order: Setup
 * makes the temporary folder and the credentials, Launch turns them into a command line and waits
 * until the port is known, and Azure containers are then made by request. The accessors and
 * CreateBucket later read what Setup stored and the port that WaitReady found. A failure along the
 * way destroys the object, which stops the process and removes the folder.
 */
#include "base/testing/object_stores.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json_text.h"
#include "base/testing/processes.h"

namespace base::testing {
namespace {

namespace fs = std::filesystem;

// Absolute because Spawn hands it to execve, which does not search PATH.
constexpr const char* kNode = "/usr/bin/node";
// Goes both into the signed text and into the request header of CreateAzureContainer; the two must
// match or the signature fails.
constexpr const char* kAzureVersion = "2021-08-06";

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// HTTP dates are in GMT, hence gmtime_r. The weekday and month names are English as long as the
// process keeps the C locale.
std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// One HTTP/1.1 request on loopback with an empty or small body; returns the status and the
// whole response text.
Result<std::pair<int, std::string>> LoopbackRequest(int port, const std::string& method,
                                                    const std::string& target,
                                                    const std::vector<std::string>& headers,
                                                    const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "connect"));
  }
  // The reading loop below ends when the server closes the connection and does not look at
  // Content-Length, so Connection: close is needed.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  // send may take only part of the request. When it fails the loop just stops, and the answer read
  // next, or its absence, decides the result.
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  int status = 0;
  // Skips the minor version and reads the number after it: "HTTP/1.1 201 Created" gives 201. An
  // empty answer matches nothing and becomes an error.
  if (std::sscanf(resp.c_str(), "HTTP/1.%*d %d", &status) != 1) {
    return Fail(Errorf("no HTTP response from 127.0.0.1:{}", port));
  }
  return std::make_pair(status, resp);
}

// The key is taken as raw bytes, so a base64 account key has to be decoded first. The 32-byte
// digest comes out as 44 base64 characters.
std::string HmacSha256Base64(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return Base64StdEncode(std::span<const uint8_t>(mac, len));
}

Status NeedFile(const std::string& path, const std::string& what) {
  if (::access(path.c_str(), X_OK) == 0) return Ok();
  return Fail(Errorf("{} is missing ({}): run deps/install.sh", what, path));
}

}  // namespace

std::string TestServersModules() {
  return std::string(MOVRIT_SOURCE_DIR) + "/deps/test-servers/node_modules";
}

Result<std::unique_ptr<ObjectStoreServer>> ObjectStoreServer::Start(ObjectStoreKind kind,
                                                                    const std::vector<std::string>& buckets) {
  RETURN_IF_ERROR(NeedFile(kNode, "node (Debian package nodejs)"));
  // From here on an early return destroys s, and with it whatever was spawned or created so far.
  std::unique_ptr<ObjectStoreServer> s(new ObjectStoreServer(kind));
  RETURN_IF_ERROR(s->Setup());
  RETURN_IF_ERROR(s->Launch(buckets));
  // S3 and GCS get their buckets as command-line arguments in Launch; an Azure container needs a
  // signed request to the running server.
  if (kind == ObjectStoreKind::kAzure) {
    for (const auto& b : buckets) RETURN_IF_ERROR(s->CreateAzureContainer(b));
  }
  return s;
}

Status ObjectStoreServer::Setup() {
  std::string tmpl = (fs::temp_directory_path() / "objstore-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. dir_ is
  // set at once, which lets the destructor remove the folder if a later step fails.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp"));
  dir_ = tmpl;
  fs::create_directories(dir_ + "/data");
  log_ = dir_ + "/server.log";
  switch (kind_) {
    case ObjectStoreKind::kS3:
      access_key_ = secret_key_ = "S3RVER";
      break;
    case ObjectStoreKind::kAzure:
      account_ = "movritstore";
      // 64 random bytes make 88 base64 characters. The server and the connection string get this
      // text form.
      account_key_ = Base64StdEncode(RandomBytes(64));
      break;
    case ObjectStoreKind::kGcs: {
      token_ = "ya29." + HexEncode(RandomBytes(24));
      project_ = "movrit-test";
      const std::string key = dir_ + "/service-account.pem";
      // The private half ends up in the service-account JSON, while the server is given just the
      // public half. The result is unused: the macro is there to return on failure, and 2>&1 puts
      // openssl's own message into that error.
      ASSIGN_OR_RETURN(auto _,
                       RunCapture("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                                  " 2>&1 && openssl pkey -in " + key + " -pubout -out " + dir_ +
                                  "/service-account.pub 2>&1"));
      service_account_file_ = dir_ + "/service-account.json";
      break;
    }
  }
  return Ok();
}

// Needs Setup to have run, as the folder, log path and credentials go into the arguments. Each
// kind fills in argv and marker, and Azure env too; spawning and waiting are shared after the
// switch.
Status ObjectStoreServer::Launch(const std::vector<std::string>& buckets) {
  const std::string modules = TestServersModules();
  const std::string data = dir_ + "/data";
  std::vector<std::string> argv, env;
  std::string marker;
  switch (kind_) {
    case ObjectStoreKind::kS3: {
      const std::string bin = modules + "/s3rver/bin/s3rver.js";
      // R_OK is enough because node reads the script. Checking here names the missing package
      // instead of leaving a node error in the server log.
      if (::access(bin.c_str(), R_OK) != 0) {
        return Fail(
            Errorf("s3rver is not installed ({}): run deps/install.sh (npm ci in deps/test-servers)", bin));
      }
      // s3rver seals its listing continuation tokens with DES, which OpenSSL 3 keeps in its
      // legacy provider: without it every listing longer than one page fails.
      argv = {kNode, "--openssl-legacy-provider", bin, "-d", data, "-a", host_, "-p", "0",
              "-s",  "--no-vhost-buckets"};
      for (const auto& b : buckets) {
        argv.push_back("--configure-bucket");
        argv.push_back(b);
      }
      // Must end right before the port digits, since WaitReady parses the number from the first
      // character after it.
      marker = "S3rver listening on 127.0.0.1:";
      break;
    }
    case ObjectStoreKind::kAzure: {
      const std::string bin = modules + "/azurite/dist/src/blob/main.js";
      if (::access(bin.c_str(), R_OK) != 0) {
        return Fail(
            Errorf("azurite is not installed ({}): run deps/install.sh (npm ci in deps/test-servers)", bin));
      }
      // Kept in memory: persisted, azurite takes about 80 ms for each blob written.
      argv = {kNode,
              bin,
              "--blobHost",
              host_,
              "--blobPort",
              "0",
              "--disableTelemetry",
              "-s",
              "--inMemoryPersistence",
              "--skipApiVersionCheck"};
      // azurite takes name:key pairs from this variable in place of its built-in account.
      env = {"AZURITE_ACCOUNTS=" + account_ + ":" + account_key_};
      marker = "successfully listens on http://127.0.0.1:";
      break;
    }
    case ObjectStoreKind::kGcs: {
      const std::string bin = std::string(MOVRIT_SOURCE_DIR) + "/base/testing/gcs_fake.js";
      argv = {kNode,          bin,
              "--port",       "0",
              "--dir",        data,
              "--token",      token_,
              "--public-key", dir_ + "/service-account.pub"};
      for (const auto& b : buckets) {
        argv.push_back("--bucket");
        argv.push_back(b);
      }
      marker = "ready ";
      break;
    }
  }
  ASSIGN_OR_RETURN(pid_, Spawn(argv, log_, env, dir_));
  RETURN_IF_ERROR(WaitReady(marker));
  if (kind_ == ObjectStoreKind::kGcs) {
    // Written only now because token_uri contains the port, which is 0 until WaitReady has read it
    // from the log.
    std::ofstream(service_account_file_) << ServiceAccountJson();
  }
  return Ok();
}

// The server picks its own port (0) and prints it after marker once it listens: no race with
// other tests over a port chosen beforehand.
Status ObjectStoreServer::WaitReady(const std::string& marker) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // The child creates the log after the fork, so it may not exist yet; it then reads as empty
    // and the loop goes on.
    const std::string log = ReadWholeFile(log_);
    // Only a whole line: the number may be half written.
    if (size_t at = log.find(marker); at != std::string::npos && log.find('\n', at) != std::string::npos) {
      // atoi stops at the first character that is not a digit: with marker "ready ", the line
      // "ready 40123" gives 40123. The connect check then confirms that the port accepts.
      port_ = std::atoi(log.c_str() + at + marker.size());
      if (port_ > 0 && LoopbackPortOpen(port_)) return Ok();
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused; -1 keeps Stop from signalling a
      // stranger.
      pid_ = -1;
      return Fail(Errorf("the object-store test server exited at start: {}", log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // pid_ is still set here, so the destructor ends the hung server.
  return Fail(Errorf("the object-store test server did not start listening: {}", ReadWholeFile(log_)));
}

// Names the blob endpoint outright, since clients would otherwise derive a public Azure host from
// the account name.
std::string ObjectStoreServer::AzureConnectionString() const {
  return "DefaultEndpointsProtocol=http;AccountName=" + account_ + ";AccountKey=" + account_key_ +
         ";BlobEndpoint=" + AzureBlobEndpoint() + ";";
}

std::string ObjectStoreServer::ServiceAccountJson() const {
  std::string out = "{\"type\":\"service_account\",\"project_id\":";
  AppendJSONString(out, project_, false);
  out += ",\"private_key_id\":\"0123456789abcdef\",\"private_key\":";
  // The PEM text has line breaks, which a JSON string can hold only in escaped form. It is read
  // from the folder on every call, so the folder must still exist.
  AppendJSONString(out, ReadWholeFile(dir_ + "/service-account.pem"), false);
  out +=
      ",\"client_email\":\"tester@movrit-test.iam.gserviceaccount.com\",\"client_id\":\"1\",\"token_uri\":";
  AppendJSONString(out, endpoint() + "/token", false);
  out += "}";
  return out;
}

Status ObjectStoreServer::CreateBucket(const std::string& name) {
  switch (kind_) {
    case ObjectStoreKind::kS3: {
      // s3rver takes unsigned requests as anonymous ones and lets them make buckets.
      ASSIGN_OR_RETURN(auto r, LoopbackRequest(port_, "PUT", "/" + name, {}, ""));
      if (r.first != 200) return Fail(Errorf("creating bucket {} failed: {}", name, r.second));
      return Ok();
    }
    case ObjectStoreKind::kAzure:
      return CreateAzureContainer(name);
    case ObjectStoreKind::kGcs:
      return CreateGcsBucket(name);
  }
  return Ok();
}

// Signed with Shared Key, as any Azure client would.
Status ObjectStoreServer::CreateAzureContainer(const std::string& name) {
  const std::string date = HttpDate();
  // The empty lines stand for standard headers left out, Content-Length among them because a zero
  // length is signed as empty. The account comes twice: once as the owner and once as the first
  // part of the URL path. For container alpha the resource is "/movritstore/movritstore/alpha".
  const std::string to_sign = std::string("PUT\n\n\n\n\n\n\n\n\n\n\n\n") + "x-ms-date:" + date +
                              "\nx-ms-version:" + kAzureVersion + "\n/" + account_ + "/" + account_ + "/" +
                              name + "\nrestype:container";
  ASSIGN_OR_RETURN(std::string key, Base64StdDecode(account_key_));
  const std::string auth = "Authorization: SharedKey " + account_ + ":" + HmacSha256Base64(key, to_sign);
  ASSIGN_OR_RETURN(
      auto r,
      LoopbackRequest(port_, "PUT", "/" + account_ + "/" + name + "?restype=container",
                      {"x-ms-date: " + date, std::string("x-ms-version: ") + kAzureVersion, auth}, ""));
  // A new container is answered with 201; a name already taken gives another status and so an
  // error.
  if (r.first != 201) return Fail(Errorf("creating container {} failed: {}", name, r.second));
  return Ok();
}

Status ObjectStoreServer::CreateGcsBucket(const std::string& name) {
  std::string body = "{\"name\":";
  AppendJSONString(body, name, false);
  body += "}";
  ASSIGN_OR_RETURN(
      auto r, LoopbackRequest(port_, "POST", "/storage/v1/b?project=" + project_,
                              {"Authorization: Bearer " + token_, "Content-Type: application/json"}, body));
  if (r.first != 200) return Fail(Errorf("creating bucket {} failed: {}", name, r.second));
  return Ok();
}

void ObjectStoreServer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop. It also keeps
  // -1 away from kill, which would signal every process the caller may signal.
  if (pid_ <= 0) return;
  KillTree(pid_, true);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ObjectStoreServer::~ObjectStoreServer() {
  // The server goes first so that it cannot write into the folder during the removal.
  Stop();
  if (!dir_.empty()) {
    // With an error_code remove_all reports a failed removal without throwing a filesystem error
    // out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace base::testing
