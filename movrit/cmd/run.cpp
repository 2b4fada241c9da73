// The run command (one script now: handed to the running service through the local-run
// route, or run in this process when no service wrote its token) and the start command
// (a job on a running service through the REST API with an API key).
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "movrit/cfg/cfg.h"
#include "movrit/cmd/tree.h"
#include "movrit/jobs/job_service.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/runner.h"
#include "nakku/json.h"

namespace movrit::cmd {

namespace {

// The targets of the command-line options; an empty text means the option was not given. When
// several are set, runLocally prefers script_id, then script_name, then file.
struct RunFlags {
  std::string file, script_name, script_id, params;
};

struct StartFlags {
  std::string script_id, script_name, api_key, api_key_file, host = "127.0.0.1:44399", params;
  bool insecure = false;
};

// The --params object: names to texts; null when the flag is empty.
base::Result<nakku::Json> DecodeParams(const std::string& text) {
  // Null rather than an empty object: ParamList turns it into an empty list, and the request
  // bodies carry it as "params": null.
  if (text.empty()) return nakku::Json(nullptr);
  auto j = nakku::DecodeJSON(text);
  if (!j) return base::Fail(base::Wrapf(j.error(), "invalid params JSON: "));
  if (!j->is_object())
    return base::Fail(base::Error(fmt::format("invalid params JSON: json: cannot unmarshal {} into map[string]string",
                                              j->type_name())));
  // One value that is not a string rejects the whole object: {"n":"5"} passes, {"n":5} does not.
  // ParamList relies on this when it reads each value as a string.
  for (const auto& [name, value] : j->items()) {
    if (!value.is_string())
      return base::Fail(base::Error(fmt::format(
          "invalid params JSON: json: cannot unmarshal {} into map[string]string value of {}", value.type_name(), name)));
  }
  return *j;
}

std::vector<jobs::Parameter> ParamList(const nakku::Json& params) {
  std::vector<jobs::Parameter> out;
  if (params.is_object())
    for (const auto& [name, value] : params.items()) out.push_back({name, value.get<std::string>()});
  return out;
}

// The answer to a request that got through, whatever its status: a 404 is an HTTPReply too, and
// the callers judge the code.
struct HTTPReply {
  long status = 0;
  std::string body;
};

// libcurl's write callback, called once for each piece of the body, so it appends. The piece has
// no terminating zero, hence the explicit length, and returning a count other than size * n would
// make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One POST without a time limit; the transport's error text on failure.
base::Result<HTTPReply> Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                             bool insecure, bool no_proxy) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(base::Error("cannot make an HTTP client"));
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl does not copy the header list, so it must live until the transfer is over; the guard
  // then frees it on the error return as well.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
  HTTPReply reply;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so body must stay unchanged until curl_easy_perform returns.
  // The size set next spares it from looking for a terminating zero.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals, which would affect the whole process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // "*" matches every host, so even a proxy named in the environment is bypassed.
  if (no_proxy) curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Two separate checks: the first is of the certificate's chain, the second of the host name in
  // it.
  if (insecure) {
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text, but libcurl may leave it empty; the general text
    // for the code then stands in.
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return base::Fail(base::Error(fmt::format("Post \"{}\": {}", url, text)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Sends the script's name, id or path to the running service and waits for the outcome. Problems
// in getting an answer come back as errors for the caller to report; a refusal by the service or a
// failed script is printed here and ends the process with status 1.
base::Status delegateToServe(const Env& env, const RunFlags& f) {
  auto doc = cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder());
  if (!doc)
    return base::Fail(base::Wrapf(
        doc.error(), "could not read local run token (check that you are running as the same user as the service): "));
  ASSIGN_OR_RETURN(nakku::Json params, DecodeParams(f.params));
  // The service runs in a folder of its own: a relative path means the caller's folder.
  std::string file = f.file;
  // With the caller in /home/u, "a.skrivo" becomes "/home/u/a.skrivo"; whether the file exists is
  // not checked here. An empty path stays empty, since the script is then given by id or name.
  if (!file.empty()) {
    std::error_code ec;
    file = std::filesystem::absolute(f.file, ec).string();
    if (ec) return base::Fail(base::Errorf("could not resolve --file {}: {}", f.file, ec.message()));
  }
  nakku::Json body;
  body["filePath"] = file;
  body["scriptId"] = f.script_id;
  body["scriptName"] = f.script_name;
  body["params"] = params;
  // Scheme and port come from the token document, so they follow the service's settings without an
  // option on this command.
  const std::string url = fmt::format("{}://127.0.0.1:{}/v1/localrun", doc->TLS ? "https" : "http", doc->Port);
  // Loopback only, so the certificate is the service's own self-presented one.
  auto reply = Post(url, {"Content-Type: application/json", "X-Local-Token: " + doc->Token}, body.dump(),
                    /*insecure=*/true, /*no_proxy=*/true);
  if (!reply) return base::Fail(base::Wrapf(reply.error(), "could not reach running movrit serve instance: "));
  if (reply->status != 200) {
    env.err << reply->body << "\n";
    env.err.flush();
    std::exit(1);
  }
  // The order matters: the reply must have parsed and be an object before "status" can be looked
  // up in it.
  auto outcome = nakku::DecodeJSON(reply->body);
  if (!outcome || !outcome->is_object() || !(*outcome)["status"].is_string())
    return base::Fail(base::Error("unexpected response from serve: " +
                                  (outcome ? std::string("no status in the reply") : outcome.error().message())));
  const std::string status = (*outcome)["status"].get<std::string>();
  // Any other status text counts as success. An errorMsg that is absent or not a string prints as
  // an empty line.
  if (status == "crashed" || status == "failed") {
    const auto& msg = (*outcome)["errorMsg"];
    env.err << (msg.is_string() ? msg.get<std::string>() : std::string()) << "\n";
    env.err.flush();
    std::exit(1);
  }
  return base::Ok();
}

// Opens the database in this process and runs the script as a job with the origin "cli". Log lines
// of every level go to standard output, while the final error goes to env.err.
base::Status runLocally(const Env& env, const RunFlags& f) {
  ASSIGN_OR_RETURN(scribbet::LoggerPtr logger,
                   scribbet::New("tarvoline-movrit", {scribbet::OptSeverity(scribbet::SeverityTrace),
                                                      scribbet::OptDestination(scribbet::DstStdout)}));
  auto opened = cfg::Store::Open(logger);
  if (!opened) {
    // Reached when no token document could be read, so a lock here means that something holds the
    // database without having announced itself as a service.
    if (cfg::IsLockError(opened.error()))
      return base::Fail(base::Error(
          "the database is locked but movrit serve does not appear to be running (stale lock from a crashed "
          "instance?); please restart movrit serve"));
    return base::Fail(base::Wrapf(opened.error(), "failed to open database: "));
  }
  cfg::Store& store = **opened;
  // The setting is kept in the database, so it can be tested only once the store is open; it comes
  // before any script is looked up.
  if (!cfg::GetAtomicConfig(store).AllowCLIRun)
    return base::Fail(base::Error("the run command has been disabled by the administrator"));
  ASSIGN_OR_RETURN(nakku::Json params, DecodeParams(f.params));
  std::string script_id = f.script_id;
  // Empty means not read yet, which differs from a read that failed: the Result inside carries
  // that error on to RunLoadedScriptJob.
  std::optional<base::Result<cfg::Script>> script;  // read once
  // An id wins over a name: with both given, the name is not looked up and only labels the job
  // entry.
  if (script_id.empty() && !f.script_name.empty()) {
    auto found = cfg::GetScriptByName(store, f.script_name);
    if (!found) return base::Fail(base::Error("script not found: " + f.script_name));
    // The id is copied before found is moved from on the next line.
    script_id = found->ID;
    script = std::move(found);
  }
  // The callback refers to store, which must therefore outlive the service.
  jobs::JobService service([&store] { return store.LogFolder(); });
  // Declared outside both branches because its Status and ErrorMsg decide the exit status after
  // the run.
  jobs::JobInfoObj entry;
  if (!script_id.empty()) {
    entry = jobs::NewJobInfo(jobs::JobTypeScript, "cli");
    entry.ScriptID = script_id;
    entry.ScriptName = f.script_name;
    service.SetJobInfo(entry);
    // Skipped when the lookup by name has already fetched the script.
    if (!script) script = cfg::GetScript(store, script_id);
    jobs::RunLoadedScriptJob(base::Context::Background(), logger, store, service, entry, *script,
                             ParamList(params));
  } else {
    entry = jobs::NewJobInfo(jobs::JobTypeFile, "cli");
    entry.FilePath = f.file;
    service.SetJobInfo(entry);
    jobs::RunFileJob(base::Context::Background(), logger, store, service, entry, f.file, ParamList(params));
  }
  logger->Close();
  if (entry.Status == jobs::JobCrashed || entry.Status == jobs::JobFailed) {
    env.err << entry.ErrorMsg << "\n";
    env.err.flush();
    // std::exit does not destroy local objects, so the store is closed by hand first; on the
    // normal return opened does it.
    opened->reset();
    std::exit(1);
  }
  return base::Ok();
}

base::Status run(const Env& env, const RunFlags& f) {
  if (f.file.empty() && f.script_id.empty() && f.script_name.empty())
    return base::Fail(base::Error("provide --file, --scriptname, or --scriptid"));
  // Any failure to read the token document, not just its absence, leads to the local run. The
  // document is dropped here and read again by delegateToServe.
  if (cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder())) return delegateToServe(env, f);
  return runLocally(env, f);
}

// The key from --apikey, else from the file --apikey-file names, else from MOVRIT_API_KEY:
// the latter two keep it out of the process list.
std::string APIKeyOf(const StartFlags& f) {
  if (!f.api_key.empty()) return f.api_key;
  // A named file settles the matter: if it is missing or its first line is blank, the key is empty
  // and start refuses it, without trying the environment variable.
  if (!f.api_key_file.empty()) {
    std::ifstream in(f.api_key_file);
    std::string key;
    // Only the first line counts, and trailing spaces and carriage returns are cut, so a file with
    // Windows line ends gives the same key.
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
    return key;
  }
  const char* env_key = std::getenv("MOVRIT_API_KEY");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return env_key != nullptr ? env_key : "";
}

// The jobs address of --host. A host given with its scheme keeps it; otherwise the scheme is
// the one the service on this machine serves when --host names its loopback port (from its
// local run token), else https.
std::string JobsURL(const std::string& host) {
  if (host.starts_with("http://") || host.starts_with("https://")) return host + "/v1/jobs";
  bool tls = true;
  // The last colon, because an IPv6 host has others: "[::1]:44399" splits into "[::1]" and
  // "44399". A host without a port skips this block and gets https.
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    std::string_view name = std::string_view(host).substr(0, colon);
    const bool loopback = name == "127.0.0.1" || name == "localhost" || name == "[::1]";
    auto doc = cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder());
    if (loopback && doc && std::to_string(doc->Port) == host.substr(colon + 1)) tls = doc->TLS;
  }
  return fmt::format("{}://{}/v1/jobs", tls ? "https" : "http", host);
}

// Only asks for the job and prints the service's reply; it does not wait for the script to end.
// Missing arguments and bad params are refused before anything is sent.
base::Status start(const Env& env, const StartFlags& f) {
  const std::string key = APIKeyOf(f);
  if (key.empty() || (f.script_id.empty() && f.script_name.empty()))
    return base::Fail(base::Error("--apikey and one of --scriptid or --scriptname are required"));
  ASSIGN_OR_RETURN(nakku::Json params, DecodeParams(f.params));
  nakku::Json body;
  // Both fields are sent even when one is empty, so the choice between them is left to the
  // service.
  body["scriptId"] = f.script_id;
  body["scriptName"] = f.script_name;
  body["params"] = params;
  // --insecure does two things: it turns certificate checks off and bypasses proxies.
  ASSIGN_OR_RETURN(HTTPReply reply, Post(JobsURL(f.host),
                                         {"Content-Type: application/json", "X-API-Key: " + key}, body.dump(),
                                         f.insecure, /*no_proxy=*/f.insecure));
  // Only 201 Created counts as success; even a 200 prints the body as an error and exits with 1.
  if (reply.status != 201) {
    env.err << reply.body << "\n";
    env.err.flush();
    std::exit(1);
  }
  env.out << reply.body << "\n";
  env.out.flush();
  return base::Ok();
}

}  // namespace

void RegisterRun(Tree& t) {
  const Env& env = t.env();
  // The options write into these fields during parsing, after this function has returned; the
  // callback's copy of the pointer keeps them alive.
  auto f = std::make_shared<RunFlags>();
  CLI::App* app = t.AddErrorReturning(
      t.root(), "run", "Run a script directly from the command line",
      "Run a Skrivo script file or database script once without starting the HTTP server.",
      [&env, f] { return run(env, *f); });
  app->add_option("-f,--file", f->file, "Path to .skrivo script file");
  app->add_option("-n,--scriptname", f->script_name, "Script name from database");
  app->add_option("-s,--scriptid", f->script_id,
                  "Script ID from database (kept for backward compatibility; prefer --scriptname)");
  app->add_option("-p,--params", f->params, "Named parameters as a flat JSON object, e.g. '{\"key\":\"value\"}'");
}

void RegisterStart(Tree& t) {
  const Env& env = t.env();
  auto f = std::make_shared<StartFlags>();
  CLI::App* app = t.AddErrorReturning(t.root(), "start", "Trigger a job on a running Movrit instance via its REST API",
                                      "", [&env, f] { return start(env, *f); });
  app->add_option("-s,--scriptid", f->script_id,
                  "ID of script to run (kept for backward compatibility; prefer --scriptname)");
  app->add_option("-n,--scriptname", f->script_name, "Name of script to run");
  app->add_option("-a,--apikey", f->api_key, "API key (required)");
  app->add_option("--apikey-file", f->api_key_file,
                  "File holding the API key (instead of --apikey; MOVRIT_API_KEY is read when both are absent)");
  // Without this option the field keeps its default from StartFlags, the loopback address with
  // port 44399.
  app->add_option("--host", f->host, "Host:port of running Movrit instance");
  app->add_option("--params", f->params, "Named parameters as a flat JSON object, e.g. '{\"key\":\"value\"}'");
  app->add_flag("--insecure", f->insecure, "Skip TLS certificate verification (for self-signed certificates)");
}

}  // namespace movrit::cmd
