// Local fakes of the outside services the script functions reach, in one Python process: SMTP
// servers (aiosmtpd) with STARTTLS required, with implicit TLS, in plain text only (offering
// PLAIN and LOGIN), in plain text with CRAM-MD5 and in plain text with SCRAM-SHA-256, SCRAM-SHA-1
// and CRAM-MD5, and one HTTP server standing in for the
// Slack, Teams and Twilio endpoints and the Couchbase query service and BigQuery query API. Every mail and
// request is written as a JSON file into the fake's folder. Start fails (never skips) when python3-aiosmtpd
// is missing.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "skrivo/testing/http_test_servers.h"

namespace skrivo::testing {

// Plays mail and HTTP services on six loopback ports in a Python process and lets a test read back
// what reached them. ServiceFakes::Start writes the script and a certificate into a temporary
// folder, launches the script on freshly picked ports and waits for a marker file. After that the
// two sides share just the ports and the out folder: the script stores a JSON file for a mail or
// request before it answers, and Records loads those files. A test calls Start first, points the
// code under test at the ports, then reads Records, with Clear between cases whose traffic must
// not mix.
inline constexpr const char* kMailUser = "mailer";
// The script holds the same user and password again as its own byte literals USER and PASSWORD.
// Change both places together, or logins made with these constants are refused.
inline constexpr const char* kMailPassword = "s3cret-pass";

// The arguments are positional: record folder, certificate, key, then six ports in the order of
// the names in the ports dict. HTTP threads and the mail loop share one counter, so record takes
// its number under a lock; it writes to a .tmp name and renames, so a reader never meets half a
// file. The SCRAM login recomputes the proof from the password and compares it, as a real server
// would. Query text picks the database replies: FAIL gives 400, and PAGED gives an unfinished job
// whose later pages hold rows 1 and 2, then 3 under token p2.
inline constexpr const char* kFakesScript = R"PY(
import asyncio, base64, hashlib, hmac, json, os, ssl, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
ports = dict(zip(["starttls", "implicit", "plain", "cram", "scram", "http"], map(int, sys.argv[4:10])))
USER, PASSWORD = b"mailer", b"s3cret-pass"
counter = [0]
lock = threading.Lock()

def record(kind, obj):
    with lock:
        counter[0] += 1
        path = os.path.join(folder, "%s-%04d.json" % (kind, counter[0]))
    with open(path + ".tmp", "w") as f:
        json.dump(obj, f)
    os.rename(path + ".tmp", path)

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    return AuthResult(success=ok, handled=False)

class Handler:
    def __init__(self, name):
        self.name = name
    async def handle_DATA(self, server, session, envelope):
        record("mail", {"server": self.name, "from": envelope.mail_from, "to": envelope.rcpt_tos,
                        "data": envelope.content.decode("utf-8", "replace"), "starttls": session.ssl is not None,
                        "authenticated": bool(session.authenticated), "mechanism": getattr(session, "mechanism", "")})
        return "250 OK"

class CramHandler(Handler):
    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@fake.example>"
        answer = await server.challenge_auth(challenge)
        user, _, digest = answer.partition(b" ")
        ok = user == USER and digest == hmac.new(PASSWORD, challenge, "md5").hexdigest().encode()
        server.session.mechanism = "CRAM-MD5"
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b""))

class ScramHandler(CramHandler):
    async def scram(self, server, args, digest):
        first = base64.b64decode(args[1]).decode()
        gs2, _, bare = first.partition(",,")
        attrs = dict(kv.split("=", 1) for kv in bare.split(","))
        salt, rounds, snonce = b"fake-salt-0123", 4096, attrs["r"] + "srv-nonce"
        server_first = "r=%s,s=%s,i=%d" % (snonce, base64.b64encode(salt).decode(), rounds)
        final = (await server.challenge_auth(server_first)).decode()
        without_proof, _, proof = final.rpartition(",p=")
        salted = hashlib.pbkdf2_hmac(digest, PASSWORD, salt, rounds)
        client_key = hmac.new(salted, b"Client Key", digest).digest()
        auth = (bare + "," + server_first + "," + without_proof).encode()
        signature = hmac.new(hashlib.new(digest, client_key).digest(), auth, digest).digest()
        ok = (gs2 == "n" and attrs["n"] == USER.decode() and without_proof == "c=biws,r=" + snonce and
              base64.b64decode(proof) == bytes(a ^ b for a, b in zip(client_key, signature)))
        if not ok:
            return AuthResult(success=False, handled=False)
        server_key = hmac.new(salted, b"Server Key", digest).digest()
        await server.challenge_auth("v=" + base64.b64encode(hmac.new(server_key, auth, digest).digest()).decode())
        server.session.mechanism = "SCRAM-" + digest.upper().replace("SHA", "SHA-")
        return AuthResult(success=True, handled=False, auth_data=LoginPassword(USER, b""))
    async def auth_SCRAM__SHA__1(self, server, args):
        return await self.scram(server, args, "sha1")
    async def auth_SCRAM__SHA__256(self, server, args):
        return await self.scram(server, args, "sha256")

N1QL_AUTH = "Basic " + base64.b64encode(b"cb:cbpw").decode()
BQ_AUTH = "Bearer good-token"
BQ_TYPES = {"INT64": "INTEGER", "FLOAT64": "FLOAT", "BOOL": "BOOLEAN", "STRING": "STRING", "BYTES": "BYTES",
            "TIMESTAMP": "TIMESTAMP"}

def bq_cell(param):
    v = param["parameterValue"].get("value")
    if v is not None and param["parameterType"]["type"] == "TIMESTAMP":
        from datetime import datetime
        v = repr(datetime.fromisoformat(v.replace("Z", "+00:00")).timestamp())
    return {"v": v}

def n1ql(headers, body):
    if headers.get("Authorization") != N1QL_AUTH:
        return 401, {"status": "errors", "errors": [{"code": 10000, "msg": "Authentication Failure"}]}
    req = json.loads(body)
    stmt = req["statement"]
    if "FAIL" in stmt:
        return 400, {"status": "errors", "errors": [{"code": 3000, "msg": "syntax error - line 1"}]}
    if stmt.startswith("UPSERT"):
        return 200, {"status": "success", "results": [], "metrics": {"mutationCount": 2}}
    if "RAW" in stmt:
        return 200, {"status": "success", "results": [1, "two"]}
    return 200, {"status": "success", "results": [{"statement": stmt, "args": req.get("args")}]}

def bigquery(method, path, headers, body):
    if headers.get("Authorization") != BQ_AUTH:
        return 401, {"error": {"code": 401, "message": "Request had invalid authentication credentials."}}
    if method == "GET" and "/datasets" in path:
        return 200, {"datasets": []}
    if method == "GET" and "pageToken=p2" in path:
        return 200, {"jobComplete": True, "rows": [{"f": [{"v": "3"}]}]}
    if method == "GET" and "/queries/job1?location=EU" in path:
        return 200, {"jobComplete": True, "schema": {"fields": [{"name": "n", "type": "INTEGER"}]},
                     "rows": [{"f": [{"v": "1"}]}, {"f": [{"v": "2"}]}], "pageToken": "p2",
                     "jobReference": {"jobId": "job1", "location": "EU"}}
    req = json.loads(body)
    q = req["query"]
    if "FAIL" in q:
        return 400, {"error": {"code": 400, "message": "Syntax error: Unexpected identifier FAIL"}}
    if q.startswith("INSERT"):
        return 200, {"jobComplete": True, "numDmlAffectedRows": "2", "jobReference": {"jobId": "j0"}}
    if "PAGED" in q:
        return 200, {"jobComplete": False, "jobReference": {"jobId": "job1", "location": "EU"}}
    params = req.get("queryParameters", [])
    fields = [{"name": "p%d" % (i + 1), "type": BQ_TYPES[p["parameterType"]["type"]]} for i, p in enumerate(params)]
    return 200, {"jobComplete": True, "schema": {"fields": fields}, "rows": [{"f": [bq_cell(p) for p in params]}],
                 "jobReference": {"jobId": "j1"}}

class Http(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        self.do_POST()
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        record("http", {"method": self.command, "path": self.path,
                        "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        status, reply = 404, "no such fake"
        p = self.path
        if p == "/admin/ping" or p == "/query/service":
            status, reply = n1ql(self.headers, body) if p == "/query/service" else (
                (200, {}) if self.headers.get("Authorization") == N1QL_AUTH else (401, {}))
            reply = json.dumps(reply)
        elif p == "/token":
            form = dict(kv.split("=", 1) for kv in body.split("&"))
            claims = {}
            try:
                payload = form.get("assertion", "").split(".")[1]
                claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
            except Exception:
                pass
            good = (form.get("grant_type") == "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer" and
                    claims.get("iss") == "sa@proj.iam.gserviceaccount.com" and
                    claims.get("scope") == "https://www.googleapis.com/auth/bigquery")
            status = 200 if good else 400
            reply = json.dumps({"access_token": "good-token", "expires_in": 3600} if good else {"error": "invalid_grant"})
        elif p.startswith("/bigquery/v2/projects/proj/"):
            status, reply = bigquery(self.command, p, self.headers, body)
            reply = json.dumps(reply)
        elif p == "/slack/ok": status, reply = 200, "ok"
        elif p == "/slack/notok": status, reply = 200, "invalid_payload"
        elif p == "/slack/ok500": status, reply = 500, "ok"
        elif p == "/teams/202": status, reply = 202, ""
        elif p == "/teams/400": status, reply = 400, "bad"
        elif p.startswith("/2010-04-01/Accounts/") and p.endswith("/Messages.json"):
            sid = p[len("/2010-04-01/Accounts/"):-len("/Messages.json")]
            if sid == "AC-good": status, reply = 201, '{"sid":"SM1"}'
            elif sid == "AC-denied": status, reply = 401, '{"message":"Authenticate","code":20003}'
            elif sid == "AC-html": status, reply = 500, "<html>oops</html>"
        data = reply.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

async def main():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    loop = asyncio.get_running_loop()
    def smtp(handler, **kw):
        return lambda: SMTP(handler, hostname="fake.example", authenticator=authenticator, **kw)
    await loop.create_server(smtp(Handler("starttls"), tls_context=ctx, require_starttls=True), "127.0.0.1", ports["starttls"])
    # The connection is TLS from its start, which the server does not see by itself.
    await loop.create_server(smtp(Handler("implicit"), auth_require_tls=False), "127.0.0.1", ports["implicit"], ssl=ctx)
    await loop.create_server(smtp(Handler("plain"), auth_require_tls=False), "127.0.0.1", ports["plain"])
    await loop.create_server(smtp(CramHandler("cram"), auth_require_tls=False, auth_exclude_mechanism=["PLAIN", "LOGIN"]),
                             "127.0.0.1", ports["cram"])
    await loop.create_server(smtp(ScramHandler("scram"), auth_require_tls=False, auth_exclude_mechanism=["PLAIN", "LOGIN"]),
                             "127.0.0.1", ports["scram"])
    http = ThreadingHTTPServer(("127.0.0.1", ports["http"]), Http)
    threading.Thread(target=http.serve_forever, daemon=True).start()
    open(os.path.join(folder, "ready"), "w").close()
    await asyncio.Event().wait()

asyncio.run(main())
)PY";

// Owns the process and its folder. The folder holds fakes.py, key.pem, cert.pem and the process
// output fakes.out; the out subfolder holds the records and the ready marker, so listing it meets
// no setup files.
class ServiceFakes {
 public:
  // Checks the programs, prepares the folder once, then tries up to five sets of ports. A missing
  // program, a failed openssl run or a failed port pick ends it at once with an error; just a
  // process that never reports ready leads to another attempt.
  static base::Result<std::unique_ptr<ServiceFakes>> Start() {
    if (!ProgramExists("/usr/bin/python3"))
      return base::Fail(base::Error("python3 is not installed (deps/packages.txt)"));
    // Importing the module in a throwaway interpreter turns a missing package into a clear error
    // here. Otherwise the script would die on its import in each attempt and the caller would see
    // just the general message at the end.
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0)
      return base::Fail(base::Error("python3-aiosmtpd is not installed (deps/packages.txt)"));
    auto f = std::unique_ptr<ServiceFakes>(new ServiceFakes());
    const std::string d = f->dir_.path();
    std::filesystem::create_directories(f->out());
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // Python opens the file.
    std::ofstream(d + "/fakes.py") << kFakesScript;
    // The certificate names the loopback address as a subject alternative name, because clients
    // that check the host compare an IP address with that entry. It is its own issuer, so a client
    // has to be given cert() as a trusted root. The key has no passphrase (-nodes), as the script
    // loads it without one.
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 "
        "-keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
        d);
    if (std::system(cmd.c_str()) != 0) return base::Fail(base::Error("openssl could not make a certificate"));
    // A port found free is not reserved: another process can bind it before the script does. One
    // lost port makes the script end with an exception, so all six are picked again for the next
    // attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSIGN_OR_RETURN(f->starttls, base::testing::FreeLoopbackPort());
      ASSIGN_OR_RETURN(f->implicit, base::testing::FreeLoopbackPort());
      ASSIGN_OR_RETURN(f->plain, base::testing::FreeLoopbackPort());
      ASSIGN_OR_RETURN(f->cram, base::testing::FreeLoopbackPort());
      ASSIGN_OR_RETURN(f->scram, base::testing::FreeLoopbackPort());
      ASSIGN_OR_RETURN(f->http, base::testing::FreeLoopbackPort());
      // The marker decides success below, so one left by an earlier attempt must not be taken for
      // this one's.
      std::filesystem::remove(d + "/out/ready");
      // The order here must match the script's reading of sys.argv. The ports carry no names on
      // the command line, so swapping two of them would still start, but with, say, the CRAM-MD5
      // server answering on the port a test knows as plain.
      ASSIGN_OR_RETURN(
          f->child_,
          base::testing::ServerProcess::Start(
              {"/usr/bin/python3", "-W", "ignore", d + "/fakes.py", f->out(), f->cert(), d + "/key.pem",
               std::to_string(f->starttls), std::to_string(f->implicit), std::to_string(f->plain),
               std::to_string(f->cram), std::to_string(f->scram), std::to_string(f->http)},
              d + "/fakes.out"));
      // Waits at most 200 * 25 ms = 5 s per attempt and stops early when the process has ended.
      // The script creates the marker after its last bind, so once the file exists all six ports
      // accept connections. The marker is tested again after the loop, since the loop also ends on
      // timeout or exit.
      for (int i = 0; i < 200 && f->child_->Running() && !std::filesystem::exists(d + "/out/ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (std::filesystem::exists(d + "/out/ready")) return f;
      f->child_.reset();  // a port was taken: start again on others
    }
    return base::Fail(base::Error("the messaging fakes did not start"));
  }

  std::string out() const { return dir_.path() + "/out"; }
  // For clients that must trust the fake's TLS servers; both the STARTTLS and the implicit TLS
  // server present this certificate.
  std::string cert() const { return dir_.path() + "/cert.pem"; }
  std::string http_url() const { return fmt::format("http://127.0.0.1:{}", http); }

  // The records of kind ("mail" or "http") in arrival order.
  std::vector<nlohmann::json> Records(const std::string& kind) const {
    // The script records before it replies, so once a client has its answer the file is already
    // here and no wait is needed. An HTTP request is recorded whatever its reply, even a 404; a
    // mail is recorded when its data arrives, so a session refused at login leaves nothing.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out())) {
      const std::string n = e.path().filename().string();
      // The suffix test skips files still being written, which end in .json.tmp, and the prefix
      // with its dash skips the ready marker.
      if (n.starts_with(kind + "-") && n.ends_with(".json")) names.push_back(e.path().string());
    }
    // Directory order is unspecified, so the names are sorted as text. That gives number order
    // because the counter is padded to four digits: mail-0002 comes before mail-0010, where mail-2
    // would come after mail-10. Both kinds share the counter, so one kind's numbers can have gaps.
    std::sort(names.begin(), names.end());
    std::vector<nlohmann::json> recs;
    for (const auto& n : names) recs.push_back(nlohmann::json::parse(std::ifstream(n)));
    return recs;
  }
  void Clear() const {
    for (const auto& e : std::filesystem::directory_iterator(out())) {
      // Keeps the ready marker and any .tmp file, whose extension is not .json. The script's
      // counter runs on: after mail-0001 and http-0002 are removed, the next record is number
      // 0003, so later records still sort correctly.
      if (e.path().extension() == ".json") std::filesystem::remove(e.path());
    }
  }

  // Zero until Start fills them in; a returned object holds the ports of the attempt that
  // succeeded.
  int starttls = 0, implicit = 0, plain = 0, cram = 0, scram = 0, http = 0;

 private:
  ServiceFakes() = default;
  // Members are destroyed in reverse order, so child_ goes before the folder its process writes
  // to. Keep this order.
  base::testing::TempDir dir_;
  std::unique_ptr<base::testing::ServerProcess> child_;
};

}  // namespace skrivo::testing
