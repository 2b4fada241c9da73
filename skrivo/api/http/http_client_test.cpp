/*
 * Runs small scripts that use HttpCli against servers on the loopback interface and compares the
 * JSON of each result with the expected text. Each test gets its own nginx server, whose addresses
 * and a few script helpers are placed ahead of the table's expressions. Sockets that never answer,
 * or stall in the middle of a body, cover the time-outs, and temporary folders show what saving a
 * body leaves on disk. Log lines are checked where a setting has to warn.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "skrivo/testing/http_test_servers.h"
#include "skrivo/script_table_test_util.h"

namespace skrivo {
namespace {

using testing::ExprCase;
using testing::ScriptTableTest;
namespace fs = std::filesystem;

// Reads one "name=value" line of the echo location's reply.
constexpr const char* kHelpers = R"(
function field(res, name) {
  var lines = res.BodyAsString().split('\n');
  for (var i = 0; i < lines.length; i++) if (lines[i].indexOf(name + '=') === 0) return lines[i].slice(name.length + 1);
  return '<no reply: ' + res.ErrorMsg() + '>';
}
function cli(path) { return new HttpCli().Url(H + path); }
)";

class HttpCliTest : public ScriptTableTest {
 protected:
  // Proxy variables inherited from the caller's environment are cleared, since they could send the
  // loopback requests elsewhere. The one test that wants a proxy sets the variable itself, after
  // this has run.
  void SetUp() override {
    ScriptTableTest::SetUp();
    // A fixed agent, so that a case can tell the configured default from one set by the script.
    configure_ = [](RunConfig& cfg) { cfg.GetUserAgent = [] { return std::string("skrivo"); }; };
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    auto server = testing::NginxServer::Start();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    nginx_ = std::move(*server);
    // The result test expects "yyy" from this path, so the body it sees is not simply the stored
    // bytes.
    std::ofstream(nginx_->www() + "/chunked/c.txt") << "xxx\n";
  }
  // H and S are the plain and the TLS base address of the same server. The helper cli builds its
  // clients on H, so a case that needs TLS has to use S itself.
  std::string Prelude() const {
    return fmt::format("var H = '{}', S = '{}', O = '{}';\n{}", nginx_->http(), nginx_->https(),
                       nginx_->other_host(), kHelpers);
  }
  // The extra script text goes after the helpers and can therefore use them.
  void Table(const std::vector<ExprCase>& cases, const std::string& more = "") {
    ExpectTable(cases, Prelude() + more);
  }

  std::unique_ptr<testing::NginxServer> nginx_;
};

// The echo location reports the request in two ways: as name=value lines, which field reads, and
// with the request body in an X-Body header. The second way lets a case check the exact body that
// was sent.
TEST_F(HttpCliTest, VerbsSendTheirMethodAndBody) {
  // Expected values are JSON, hence the quotes inside the raw strings. A header missing from the
  // reply is undefined in the script, which JSON writes as null inside an array; that is how
  // [null,"stored"] shows that the first request had no body.
  Table({
      {"field(cli('/echo').Get(), 'method')", R"("GET")"},
      {"field(cli('/echo').Post('x'), 'method')", R"("POST")"},
      {"field(cli('/echo').Put('x'), 'method')", R"("PUT")"},
      {"field(cli('/echo').Patch('x'), 'method')", R"("PATCH")"},
      {"field(cli('/echo').Delete(), 'method')", R"("DELETE")"},
      {"field(cli('/echo').Do('PROPFIND'), 'method')", R"("PROPFIND")"},
      {"[cli('/echo').Head().StatusCode(), cli('/echo').Head().BodyAsString()]", R"([200,""])"},
      {"cli('/echo').Post({a: [1, 'two']}).Headers()['X-Body']", R"("{\"a\":[1,\"two\"]}")"},
      {"cli('/echo').Put('plain words').Headers()['X-Body']", R"("plain words")"},
      {"field(cli('/echo').Post({a: 1}), 'ctype')", R"("application/json; charset=utf-8")"},
      {"field(cli('/echo').Post(42), 'ctype')", R"("application/json; charset=utf-8")"},
      {"field(cli('/echo').Post('plain words'), 'ctype')", R"("text/plain; charset=utf-8")"},
      {"field(cli('/echo').Header('content-type', 'application/xml').Post('<a/>'), 'ctype')",
       R"("application/xml")"},
      // A per-call empty body sends none, even with one stored; Get sends the stored one.
      {"(function() { var c = cli('/echo').ReqBody('stored');"
       " return [c.Post('').Headers()['X-Body'], c.Get().Headers()['X-Body']]; })()",
       R"([null,"stored"])"},
      {"cli('/echo').ReqBody({k: 'v'}).Delete().Headers()['X-Body']", R"("{\"k\":\"v\"}")"},
      // Without a body no verb declares a content type, POST included.
      {"[cli('/echo').Post(), cli('/echo').Post(''), cli('/echo').Do('POST'), cli('/echo').Put()]"
       ".map(function(r) { var t = r.BodyAsString(); return t.match(/^method=.*$/m) + ' ' + "
       "t.match(/^ctype=.*$/m); })",
       R"(["method=POST ctype=","method=POST ctype=","method=POST ctype=","method=PUT ctype="])"},
      // Form fields win over a body, keys in ascending order, and the body is ignored.
      {"(function() { var r = cli('/echo').FormField('b', '2 3').FormField('a', 'x&y').FormField('', 'no')"
       ".ReqBody('ignored').Post(); return [r.Headers()['X-Body'], field(r, 'ctype')]; })()",
       R"(["a=x%26y&b=2+3","application/x-www-form-urlencoded"])"},
  });
  // Only the last case combines form fields with a body: Post() has no argument, so the stored
  // 'ignored' is used and triggers the warning. One request means exactly one entry.
  EXPECT_EQ(Comments("ReqBody"),
            (std::vector<std::string>{"both form fields and a request body were set; the form "
                                      "fields win and the request body is ignored"}));
  for (auto& l : LinesOf("ReqBody")) EXPECT_EQ(l["level"], "warn");
}

// Most cases set the same header twice to pin which setting wins, whatever the order of the calls.
// The list of property names follows the order in which the object describes itself, so adding or
// moving a method there changes the expected text.
TEST_F(HttpCliTest, HeadersAndCredentials) {
  // "dTpw" is the Base64 form of "u:p". In the line-break case the doubled backslashes reach the
  // script as \r\n escapes, so the header value holds a real CR and LF when it is checked.
  Table({
      {"field(cli('/echo').Header('X-Test', 'v1').Get(), 'x')", R"("v1")"},
      {"field(cli('/echo').Get(), 'ua')", R"("skrivo")"},
      {"field(cli('/echo').Header('User-Agent', 'h').UserAgent('agent/1').Get(), 'ua')", R"("agent/1")"},
      {"field(cli('/echo').Get(), 'accept')", R"("")"},
      {"field(cli('/echo').Header('Accept', 'a/b').Accept('text/csv').Get(), 'accept')", R"("text/csv")"},
      {"field(cli('/echo').Header('Authorization', 'X').Bearer('t').Get(), 'auth')", R"("Bearer t")"},
      {"field(cli('/echo').Bearer('t').BasicAuth('u', 'p').Get(), 'auth')", R"("Basic dTpw")"},
      {"field(cli('/echo').Bearer('t').BasicAuth('u', '').Get(), 'auth')", R"("Bearer t")"},
      {"field(cli('/echo').ApiKey('k:1').Get(), 'auth')", R"("Basic k:1")"},
      {"field(cli('/echo').ApiKey('k').Bearer('t').Get(), 'auth')", R"("Bearer t")"},
      // A header value cannot start another header line.
      {"(function() { var r = cli('/echo').Header('X-Test', 'a\\r\\nX-Evil: 1').Get();"
       " return [r.IsValid(), r.ErrorMsg()]; })()",
       R"([false,"invalid header field value for \"X-Test\""])"},
      {"(function() { var c = new HttpCli(); return c.Url('x') === c && c.Timeout(3) === c; })()", "true"},
      {"Object.getOwnPropertyNames(new HttpCli()).join(',')",
       R"("_meta,Url,Accept,ApiKey,BasicAuth,Bearer,FormField,Header,InsecureSkipVerify,ReqBody,Timeout,UserAgent,Get,Post,Patch,Put,Head,Delete,Do")"},
  });
}

// The two hosts are different loopback addresses. The first case proves that the redirect was
// really followed; in the others an empty auth value means that a reply came without the header,
// because field returns a "<no reply" text when there was none.
TEST_F(HttpCliTest, CredentialsAreNotForwardedToAnotherHost) {
  // The same-host cases are the counterpart: they would fail if credentials were dropped on every
  // redirect. For 307 the body is checked as well, since the method alone would not show that it
  // was sent again.
  Table({
      {"field(cli('/redir-other').Bearer('t').Get(), 'host')", R"("127.0.0.2")"},
      {"field(cli('/redir-other').Bearer('t').Get(), 'auth')", R"("")"},
      {"field(cli('/redir-other').BasicAuth('u', 'p').Get(), 'auth')", R"("")"},
      {"field(cli('/redir-other').ApiKey('k').Get(), 'auth')", R"("")"},
      {"field(cli('/redir-other').Header('Authorization', 'X').Get(), 'auth')", R"("")"},
      {"field(cli('/redir-same').Bearer('t').Get(), 'auth')", R"("Bearer t")"},
      {"field(cli('/redir-same').Post('x'), 'method')", R"("GET")"},
      // Other methods follow the same rules: 301 to 303 go on as GET without the body, 307
      // and 308 repeat method and body; credentials stay with the first host.
      {"field(cli('/redir-other').Bearer('t').Delete(), 'method')", R"("GET")"},
      {"field(cli('/redir-same').Put('x'), 'method')", R"("GET")"},
      {"(function() { var r = cli('/redir307-other').Bearer('t').Put('body'); return [field(r, 'method'),"
       " field(cli('/redir307-other').Bearer('t').Put('body'), 'auth'), r.Headers()['X-Body']]; })()",
       R"(["PUT","","body"])"},
      {"(function() { var r = cli('/redir307-same').ApiKey('k').Do('PATCH', 'b'); return [field(r, 'method'),"
       " field(cli('/redir307-same').ApiKey('k').Do('PATCH', 'b'), 'auth')]; })()",
       R"(["PATCH","Basic k"])"},
      {"field(cli('/redir307-other').Bearer('t').Post('x'), 'auth')", R"("")"},
      {"cli('/loop').Get().ErrorMsg().indexOf('stopped after 10 redirects') >= 0", "true"},
  });
}

// Covers the three kinds of outcome: a successful reply, a reply with an error status, which is
// still valid and has a readable body, and no reply at all, where status and length are 0 and the
// body is empty.
TEST_F(HttpCliTest, ResultObject) {
  // The byte list is {"a":1} in ASCII, seven bytes, which matches the content length of 7. The
  // case after it reads the body as text first, so the byte accessor finds nothing left and
  // reports 0.
  Table({
      {"(function() { var r = cli('/status/404').Get();"
       " return [r.IsValid(), r.Ok(), r.StatusCode(), r.ErrorMsg(), r.Error().Error(), r.BodyAsString()]; "
       "})()",
       R"([true,false,404,"HTTP 404 Not Found","HTTP 404 Not Found","missing"])"},
      {"cli('/status/799').Get().ErrorMsg()", R"("HTTP 799")"},
      {"(function() { var r = cli('/json').Get(); return [r.Ok(), r.Error(), r.ErrorMsg(), r.ContentType(),"
       " r.ContentLength(), r.Headers()['Content-Type'], r.Encoding(), Array.from(r.BodyAsBytes())]; })()",
       R"([true,null,"","application/json",7,"application/json",[],[123,34,97,34,58,49,125]])"},
      {"(function() { var r = cli('/json').Get(); return [r.BodyAsString(), r.BodyAsBytes().length]; })()",
       R"(["{\"a\":1}",0])"},
      {"(function() { var r = cli('/chunked/c.txt').Get();"
       " return [r.Encoding(), r.ContentLength(), r.Headers()['Transfer-Encoding'], r.BodyAsString()]; })()",
       R"([["chunked"],-1,null,"yyy\n"])"},
      {"cli('/cookie').Get().Cookies().map(function(c) { return [c.Name, c.Value, c.Quoted, c.Path, "
       "c.HttpOnly,"
       " c.MaxAge, c.SameSite, c.RawExpires, c.Expires && c.Expires.toISOString(), c.Unparsed]; })",
       R"([["a","1",false,"/",true,0,0,"",null,[]],["b","q v",true,"",false,-1,2,"Wed, 21 Oct 2015 07:28:00 GMT","2015-10-21T07:28:00.000Z",["Odd"]]])"},
      {"(function() { var r = new HttpCli().Url('http://127.0.0.1:1/').Get();"
       " return [r.IsValid(), r.Ok(), r.StatusCode(), r.BodyAsString(), r.ContentLength(), "
       "r.ErrorMsg().indexOf("
       "'Get \"http://127.0.0.1:1/\": ') === 0]; })()",
       R"([false,false,0,"",0,true])"},
      {"new HttpCli().Url('ftp://127.0.0.1/x').Get().IsValid()", "false"},
      {"new HttpCli().Url('http://[::bad').Get().IsValid()", "false"},
      {"cli('/echo').Do('BAD METHOD').ErrorMsg()", R"("invalid method \"BAD METHOD\"")"},
  });
}

// The object's own check raises the abort, and its text appears after the engine's prefix. The
// missing Log entry shows that the script stopped at the call and did not run on.
TEST_F(HttpCliTest, ReplacedMetaEndsTheRun) {
  auto status = Run(Prelude() + "var c = new HttpCli(); c._meta = {}; c.Url('x'); Log('not reached');");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "scripting engine recovered from: HTTP call metadata is not of type *httpCallMeta");
  EXPECT_TRUE(Comments("Log").empty());
  // Calling a method with another `this` still checks the object the method belongs to.
  auto other = Run(Prelude() + "var c = new HttpCli(); var d = new HttpCli(); d._meta = 1; c.Get.call(d);");
  // Only d has lost its settings. The call belongs to c, whose settings are intact, and although c
  // has no address the failed request is just a result object, so the run succeeds.
  EXPECT_TRUE(other.has_value()) << ErrorText(other);
}

// The first case looks only for the word "certificate" in any case, so the test does not depend on
// the full wording of the error.
TEST_F(HttpCliTest, SelfSignedServerIsRefusedUnlessVerificationIsOff) {
  Table({
      {"(function() { var r = new HttpCli().Url(S + '/json').Get(); return [r.IsValid(),"
       " /certificate/i.test(r.ErrorMsg())]; })()",
       "[false,true]"},
      {"new HttpCli().Url(S + '/json').InsecureSkipVerify().Get().BodyAsString()", R"("{\"a\":1}")"},
  });
  auto warnings = LinesOf("InsecureSkipVerify");
  // Two clients are made but only the second calls the setter, so a second warning would mean that
  // it is also logged elsewhere.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warn");
}

// A listening socket on a free loopback port that never accepts: connections wait in its
// queue and get no answer.
class SilentServer {
 public:
  SilentServer() : port_(base::testing::FreeLoopbackPort().value()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog without any accept call. A client
    // therefore connects and sends its request, and what runs out is the wait for an answer, not
    // the attempt to connect.
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 protected:
  // Open to derived classes, because StallingServer accepts on the same listening socket.
  int port_;
  int fd_ = -1;
};

// Checks both limits on a request: the object's own time-out and the end of the run. Zero and
// negative values have to count as no time-out, not as one that has already expired.
TEST_F(HttpCliTest, TimeOuts) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  Table({
      {"(function() { var r = new HttpCli().Url('" + silent.url() +
           "').Timeout(1).Get();"
           " return [r.IsValid(), /timed out/i.test(r.ErrorMsg())]; })()",
       "[false,true]"},
      {"new HttpCli().Url('" + silent.url() + "').InsecureSkipVerify().Timeout(1).Get().IsValid()", "false"},
      {"new HttpCli().Url(H + '/json').Timeout(0).Get().Ok()", "true"},
      {"new HttpCli().Url(H + '/json').Timeout(-5).Get().Ok()", "true"},
  });
  // The two requests to the silent server should take about a second each. The wide bound allows
  // for a slow machine and still catches a time-out that is not applied. A steady clock is used so
  // that a change of the system time cannot distort the result.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Without a time-out of its own, a request ends with the run.
  auto status =
      Run("new HttpCli().Url('" + silent.url() + "').Get(); Log('not reached');", std::chrono::seconds(1));
  // The run is limited to one second and the request has no limit of its own. The message must be
  // the run's, which shows that the script was stopped and not merely handed a failed result.
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "script execution timed out: run loop halted");
}

// A server that answers each connection with headers announcing 100 bytes, sends 10 and then
// stalls until it is stopped.
class StallingServer : public SilentServer {
 public:
  // The base class has already opened the listening socket when the thread starts, so the first
  // accept finds it ready.
  StallingServer() : thread_([this] { Serve(); }) {}
  // The order matters. Shutting the listening socket down wakes the blocked accept, which fails
  // and lets Serve return; only after the join is clients_ free of the other thread and can be
  // walked. The base destructor closes the listening socket last.
  ~StallingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : clients_) ::close(c);
  }

 private:
  // Handles connections one after another. The accepted sockets stay open on purpose: closing one
  // would end the body early, while the test needs a client that goes on waiting.
  void Serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.push_back(c);
      char buf[4096];
      // One read is enough to wait for the request; its content does not matter.
      [[maybe_unused]] ssize_t got = ::recv(c, buf, sizeof buf, 0);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
      // MSG_NOSIGNAL turns a client that has already gone into an error result. Without it the
      // signal could end the whole test process.
      [[maybe_unused]] ssize_t sent = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  std::vector<int> clients_;
  // Declared after clients_, which Serve fills, so the vector exists before the thread can start.
  std::thread thread_;
};

// The headers arrive in time, so the result is valid with status 200 and length 100; the time-out
// strikes only in the body, 90 bytes short. The ten bytes that came are not returned as if they
// were the whole body.
TEST_F(HttpCliTest, TimeOutWhileReadingTheBodyLeavesNoFile) {
  StallingServer stalling;
  kavel::localfs::testing::TempDir out;
  std::ofstream(out / "kept.bin") << "previous";
  const std::string u = stalling.url();
  Table({
      {"(function() { var r = new HttpCli().Url('" + u +
           "').Timeout(1).Get();"
           " return [r.IsValid(), r.StatusCode(), r.ContentLength(), r.BodyAsString()]; })()",
       R"([true,200,100,""])"},
      {"new HttpCli().Url('" + u + "').Timeout(1).Get().BodySaveToFile('" + out.path() + "/kept.bin')",
       "false"},
  });
  // The failed download neither replaced the file nor left a temporary one.
  EXPECT_EQ(kavel::localfs::testing::ReadFile(out / "kept.bin"), "previous");
  // Counts everything in the folder, so a leftover temporary file shows whatever its name is.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(out.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Bytes of a recognisable pattern, so that a lost or repeated piece shows.
void WritePattern(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      // Each 8-byte word holds its own offset in the file: the second word of the second block is
      // 1048576 + 8 = 1048584. A block that is lost, repeated or swapped therefore differs from
      // what belongs there, which a constant fill would not show.
      const uint64_t v = done + i;
      std::memcpy(block.data() + i, &v, 8);
    }
    // The last block is cut to what remains, so the file has exactly the size asked for.
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The counts are compared first, because a short read leaves older bytes in the rest of the
    // buffer.
    if (fa.gcount() != fb.gcount() ||
        std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  // The loop ends when a read comes up short. For two files of exactly 100 MiB that is a last read
  // of zero bytes, which sets the end flag on both. A file that could not be opened never sets it,
  // so the result is false.
  return fa.eof() && fb.eof();
}

TEST_F(HttpCliTest, FilesUpAndDown) {
  // 100 MiB, or 104857600 bytes, far more than one piece of network data, so the copy has to join
  // many pieces in the right order.
  constexpr size_t kBig = 100u << 20;
  WritePattern(nginx_->www() + "/big.bin", kBig);
  kavel::localfs::testing::TempDir out;
  // Longer than the seven bytes that replace it, so a file overwritten in place without being cut
  // would show a leftover tail.
  std::ofstream(out / "old.bin") << "old content";
  const std::string o = out.path();
  // The cases run in order and partly build on each other: the file uploaded first is the one
  // deleted next, and the check on the server's folder below relies on that.
  Table({
      {"cli('/big.bin').Get().BodySaveToFile('" + o + "/big.bin')", "true"},
      // An existing file is replaced whole.
      {"cli('/json').Get().BodySaveToFile('" + o + "/old.bin')", "true"},
      {"cli('/json').Get().BodySaveToFile('" + o + "/missing/dir/x.bin')", "false"},
      {"new HttpCli().Url('http://127.0.0.1:1/').Get().BodySaveToFile('" + o + "/none.bin')", "false"},
      // A consumed body saves as an empty file.
      {"(function() { var r = cli('/json').Get(); r.BodyAsString(); return r.BodySaveToFile('" + o +
           "/empty.bin'); })()",
       "true"},
      {"cli('/dav/up.txt').Put('uploaded text').StatusCode()", "201"},
      {"cli('/dav/up.txt').Delete().StatusCode()", "204"},
      {"cli('/dav/up2.txt').Put('a'.repeat(8 << 20)).StatusCode()", "201"},
  });
  EXPECT_EQ(fs::file_size(o + "/big.bin"), kBig);
  EXPECT_TRUE(SameFiles(o + "/big.bin", nginx_->www() + "/big.bin"));
  EXPECT_EQ(kavel::localfs::testing::ReadFile(o + "/old.bin"), "{\"a\":1}");
  // The body had been read as text before the save, so the file exists but has no content.
  EXPECT_EQ(fs::file_size(o + "/empty.bin"), 0u);
  // Without a response the save gives up before it opens a file, so not even an empty one appears.
  EXPECT_FALSE(fs::exists(o + "/none.bin"));
  // 8 << 20 is 8388608 bytes; the size on the server's disk shows that the whole upload arrived.
  EXPECT_EQ(fs::file_size(nginx_->www() + "/dav/up2.txt"), 8u << 20);
  EXPECT_FALSE(fs::exists(nginx_->www() + "/dav/up.txt"));
  // Nothing is left under a temporary name.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(o)) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "empty.bin", "old.bin"}));
}

// The proxy variable is set after the fixture has cleared the environment and removed again at the
// end, because it applies to the whole process.
TEST_F(HttpCliTest, ProxyFromTheEnvironment) {
  auto proxy = testing::TinyproxyServer::Start();
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  ::setenv("http_proxy", (*proxy)->url().c_str(), 1);
  // The "via" value of the reply shows whether a request passed through the proxy. The second case
  // makes sure that credentials for the target still arrive when it does.
  Table({
      {"/tinyproxy/.test(field(cli('/echo').Get(), 'via'))", "true"},
      {"field(cli('/echo').Bearer('t').Get(), 'auth')", R"("Bearer t")"},
      // Requests without certificate checks use no proxy.
      {"field(cli('/echo').InsecureSkipVerify().Get(), 'via')", R"("")"},
  });
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace skrivo
