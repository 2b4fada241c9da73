// The drivers over HTTP query APIs: "n1ql" (the Couchbase query service) and "bigquery" (the
// BigQuery REST API's jobs.query). Parameters travel as JSON beside the statement.
//
// n1ql: http://user:password@host:8093 (https for TLS); placeholders $1, $2, … or "?".
// bigquery: bigquery://project[/location[/dataset]] with accessToken=TOKEN, or a service account as
// credentials=BASE64-OF-THE-KEY-FILE or credentialsFile=PATH; placeholders "?".
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/time_text.h"
#include "nakku/cloudsign/gcs_service_account.h"
#include "nakku/url.h"
#include "skrivo/api/http/http_exchange.h"
#include "skrivo/api/http/service_endpoints.h"
#include "skrivo/api/sql/sql_driver.h"

namespace skrivo::api::sql {
namespace {

using json = nlohmann::ordered_json;
constexpr std::chrono::seconds kRequestTimeout(120);
constexpr std::string_view kNoLastInsertId = "LastInsertId is not supported by this driver";

struct Reply {
  int status = 0;
  json body;  // discarded when the reply is not JSON
};

base::Result<Reply> Call(const std::shared_ptr<http::HttpTransport>& transport, const std::string& method,
                         const std::string& url, http::HeaderList headers, std::optional<std::string> body) {
  http::HttpRequestSpec spec;
  spec.method = method;
  spec.url = url;
  spec.headers = std::move(headers);
  if (body) spec.headers.emplace_back("Content-Type", "application/json");
  spec.body = std::move(body);
  spec.timeout = kRequestTimeout;
  ASSIGN_OR_RETURN(auto ex, http::HttpExchange::Start(transport, spec));
  ASSIGN_OR_RETURN(std::string text, ex->ReadAll());
  return Reply{ex->status(), json::parse(text, nullptr, false)};
}

HostValue FromJson(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return HostValue::Null{};
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_unsigned:
      return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)
                 ? HostValue(static_cast<int64_t>(v.get<uint64_t>()))
                 : HostValue(v.get<double>());
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::array: {
      HostList out;
      for (const auto& e : v) out.push_back(FromJson(e));
      return out;
    }
    case json::value_t::object: {
      HostRecord out;
      for (const auto& [k, e] : v.items()) out.push_back({k, FromJson(e)});
      return out;
    }
    default:
      return std::string(v.dump());
  }
}

json ToJson(const HostValue& v) {
  if (v.IsNullish()) return nullptr;
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt();
  if (v.IsFloat()) return v.AsFloat();
  if (const Bytes* b = v.AsBytes()) return base::Base64StdEncode(std::span<const uint8_t>(*b));
  return ParamText(v);
}

// What the HTTP drivers share: the connection cache of their requests, dropped by Close.
class HttpApiConn : public Conn {
 public:
  base::Status Close() override {
    RETURN_IF_ERROR(Open());
    transport_.reset();
    return base::Ok();
  }

 protected:
  base::Status Open() const {
    if (!transport_) return base::Fail(base::Error(std::string(kClosed)));
    return base::Ok();
  }
  std::shared_ptr<http::HttpTransport> transport_ = std::make_shared<http::HttpTransport>();
};

// --- n1ql ---

class N1qlConn final : public HttpApiConn {
 public:
  N1qlConn(std::string base, std::string auth) : base_(std::move(base)), auth_(std::move(auth)) {}

  base::Status Ping() override {
    RETURN_IF_ERROR(Open());
    ASSIGN_OR_RETURN(Reply r, Call(transport_, "GET", base_ + "/admin/ping", Headers(), std::nullopt));
    if (r.status < 200 || r.status > 299) return base::Fail(base::Errorf("n1ql: ping: HTTP {}", r.status));
    return base::Ok();
  }

  base::Result<ExecResult> Exec(const std::string& statement, const Params& params) override {
    ASSIGN_OR_RETURN(json body, Run(statement, params));
    ExecResult out;
    out.lastInsertIdError = kNoLastInsertId;
    out.rowsAffected = body.contains("metrics") ? body["metrics"].value("mutationCount", int64_t{0}) : 0;
    return out;
  }

  base::Result<Rows> Query(const std::string& query, const Params& params) override {
    ASSIGN_OR_RETURN(json body, Run(query, params));
    Rows out;
    HostList records;
    for (const json& row : body.value("results", json::array())) {
      // A row that is not an object (SELECT RAW) shows under the name of an unnamed column.
      records.push_back(row.is_object() ? FromJson(row) : HostValue(HostRecord{{"$1", FromJson(row)}}));
    }
    out.records = std::move(records);
    return out;
  }

 private:
  http::HeaderList Headers() const {
    http::HeaderList h;
    if (!auth_.empty()) h.emplace_back("Authorization", "Basic " + base::Base64StdEncode(auth_));
    return h;
  }

  base::Result<json> Run(const std::string& statement, const Params& params) {
    RETURN_IF_ERROR(Open());
    json req = {{"statement", statement}};
    if (!params.empty()) {
      json args = json::array();
      for (const HostValue& p : params) args.push_back(ToJson(p));
      req["args"] = std::move(args);
    }
    ASSIGN_OR_RETURN(Reply r, Call(transport_, "POST", base_ + "/query/service", Headers(), req.dump()));
    if (r.body.is_discarded())
      return base::Fail(base::Errorf("n1ql: HTTP {}: the reply is not JSON", r.status));
    if (r.body.value("status", "") != "success") {
      const json errors = r.body.value("errors", json::array());
      if (!errors.empty() && errors[0].is_object())
        return base::Fail(
            base::Errorf("n1ql: [{}] {}", errors[0].value("code", 0), errors[0].value("msg", "")));
      return base::Fail(base::Errorf("n1ql: HTTP {}: status {}", r.status, r.body.value("status", "")));
    }
    return std::move(r.body);
  }

  std::string base_;
  std::string auth_;  // user:password, empty for none
};

// --- bigquery ---

std::string BigQueryType(const HostValue& v) {
  if (v.IsBool()) return "BOOL";
  if (v.IsInt()) return "INT64";
  if (v.IsFloat()) return "FLOAT64";
  if (v.AsBytes()) return "BYTES";
  if (v.IsTime()) return "TIMESTAMP";
  return "STRING";
}

// Parameter values are texts of their type's form.
std::string BigQueryValue(const HostValue& v) {
  if (const Bytes* b = v.AsBytes()) return base::Base64StdEncode(std::span<const uint8_t>(*b));
  if (v.IsTime()) return base::FormatRFC3339(v.AsTime(), 6);
  return ParamText(v);
}

HostValue BigQueryCell(const json& field, const json& cell) {
  const json& v = cell.is_object() && cell.contains("v") ? cell["v"] : cell;
  if (v.is_null()) return HostValue::Null{};
  if (field.value("mode", "") == "REPEATED" || !v.is_string()) return FromJson(v);
  const std::string text = v.get<std::string>();
  const std::string type = field.value("type", "STRING");
  if (type == "INTEGER" || type == "INT64" || type == "NUMERIC" || type == "BIGNUMERIC" || type == "FLOAT" ||
      type == "FLOAT64")
    return NumberFromText(text);
  if (type == "BOOLEAN" || type == "BOOL") return text == "true";
  if (type == "BYTES") {
    if (auto b = base::Base64StdDecode(text)) return Bytes(b->begin(), b->end());
  }
  if (type == "TIMESTAMP") {
    // Seconds since the epoch, as a decimal (possibly in exponent form).
    const double secs = std::strtod(text.c_str(), nullptr);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::microseconds(static_cast<int64_t>(std::llround(secs * 1e6)))));
  }
  if (type == "DATE" || type == "DATETIME") {
    if (auto t = ParseSqlTime(text)) return *t;
  }
  return text;
}

class BigQueryConn final : public HttpApiConn {
 public:
  BigQueryConn(std::string project, std::string location, std::string dataset, std::string token,
               std::optional<nakku::cloudsign::ServiceAccountKey> key)
      : project_(std::move(project)),
        location_(std::move(location)),
        dataset_(std::move(dataset)),
        token_(std::move(token)),
        key_(std::move(key)) {}

  base::Status Ping() override {
    RETURN_IF_ERROR(Open());
    ASSIGN_OR_RETURN(http::HeaderList headers, Headers());
    ASSIGN_OR_RETURN(Reply r,
                     Call(transport_, "GET", ProjectURL() + "/datasets?maxResults=1", headers, std::nullopt));
    return Check(r);
  }

  base::Result<ExecResult> Exec(const std::string& statement, const Params& params) override {
    ASSIGN_OR_RETURN(std::vector<json> pages, Run(statement, params));
    ExecResult out;
    out.lastInsertIdError = kNoLastInsertId;
    const std::string n = pages.front().value("numDmlAffectedRows", "0");
    int64_t count = 0;
    std::from_chars(n.data(), n.data() + n.size(), count);
    out.rowsAffected = count;
    return out;
  }

  base::Result<Rows> Query(const std::string& query, const Params& params) override {
    ASSIGN_OR_RETURN(std::vector<json> pages, Run(query, params));
    Rows out;
    const json fields = pages.front().contains("schema")
                            ? pages.front()["schema"].value("fields", json::array())
                            : json::array();
    for (const json& f : fields) out.columns.push_back(f.value("name", ""));
    for (const json& page : pages) {
      for (const json& row : page.value("rows", json::array())) {
        const json cells = row.value("f", json::array());
        if (cells.size() != fields.size())
          return base::Fail(base::Error("bigquery: a row does not match the schema"));
        std::vector<HostValue>& values = out.rows.emplace_back();
        for (size_t c = 0; c < cells.size(); ++c) values.push_back(BigQueryCell(fields[c], cells[c]));
      }
    }
    return out;
  }

 private:
  std::string ProjectURL() const {
    return http::ServiceBaseURL(http::kBigQueryAPI) + "/bigquery/v2/projects/" +
           nakku::PercentEncode(project_);
  }
  // With a service-account key, a token is fetched from the key's token address and again a
  // minute before it expires.
  base::Result<http::HeaderList> Headers() {
    if (key_ && (token_.empty() || std::chrono::system_clock::now() > token_expiry_))
      RETURN_IF_ERROR(FetchToken());
    http::HeaderList h;
    if (!token_.empty()) h.emplace_back("Authorization", "Bearer " + token_);
    return h;
  }

  base::Status FetchToken() {
    const auto now = std::chrono::system_clock::now();
    ASSIGN_OR_RETURN(std::string assertion, nakku::cloudsign::ServiceAccountAssertion(
                                                *key_, "https://www.googleapis.com/auth/bigquery", now));
    http::HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = key_->token_uri;
    spec.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    spec.body = nakku::cloudsign::TokenRequestBody(assertion);
    spec.timeout = kRequestTimeout;
    ASSIGN_OR_RETURN(auto ex, http::HttpExchange::Start(transport_, spec));
    ASSIGN_OR_RETURN(std::string text, ex->ReadAll());
    const json reply = json::parse(text, nullptr, false);
    if (ex->status() < 200 || ex->status() > 299 || !reply.is_object() ||
        !reply.value("access_token", json()).is_string())
      return base::Fail(base::Errorf("bigquery: the token request was refused (HTTP {})", ex->status()));
    token_ = reply["access_token"].get<std::string>();
    token_expiry_ =
        now + std::chrono::seconds(std::max<int64_t>(reply.value("expires_in", int64_t{3600}) - 60, 0));
    return base::Ok();
  }
  static base::Status Check(const Reply& r) {
    if (r.status >= 200 && r.status <= 299 && !r.body.is_discarded()) return base::Ok();
    if (r.body.is_object() && r.body.contains("error") && r.body["error"].is_object())
      return base::Fail(base::Errorf("bigquery: {}", r.body["error"].value("message", "")));
    return base::Fail(base::Errorf("bigquery: HTTP {}", r.status));
  }

  // Every page of the query's result, the first holding the schema.
  base::Result<std::vector<json>> Run(const std::string& sql, const Params& params) {
    RETURN_IF_ERROR(Open());
    json req = {{"query", sql}, {"useLegacySql", false}};
    if (!location_.empty()) req["location"] = location_;
    if (!dataset_.empty()) req["defaultDataset"] = {{"projectId", project_}, {"datasetId", dataset_}};
    if (!params.empty()) {
      req["parameterMode"] = "POSITIONAL";
      json list = json::array();
      for (const HostValue& p : params) {
        const json value = p.IsNullish() ? json::object() : json{{"value", BigQueryValue(p)}};
        list.push_back({{"parameterType", {{"type", BigQueryType(p)}}}, {"parameterValue", value}});
      }
      req["queryParameters"] = std::move(list);
    }
    ASSIGN_OR_RETURN(http::HeaderList headers, Headers());
    ASSIGN_OR_RETURN(Reply r, Call(transport_, "POST", ProjectURL() + "/queries", headers, req.dump()));
    RETURN_IF_ERROR(Check(r));
    std::vector<json> pages;
    pages.push_back(std::move(r.body));
    // Results not ready yet, or further pages: read them by the job's id.
    for (int i = 0; i < 100000; ++i) {
      const json& last = pages.back();
      const bool done = last.value("jobComplete", true);
      const std::string token = last.value("pageToken", "");
      if (done && token.empty()) return pages;
      const json job = pages.front().value("jobReference", json::object());
      std::string url = ProjectURL() + "/queries/" + nakku::PercentEncode(job.value("jobId", ""));
      url += "?location=" + nakku::PercentEncode(job.value("location", location_));
      if (!token.empty()) url += "&pageToken=" + nakku::PercentEncode(token);
      ASSIGN_OR_RETURN(http::HeaderList more, Headers());
      ASSIGN_OR_RETURN(Reply next, Call(transport_, "GET", url, more, std::nullopt));
      RETURN_IF_ERROR(Check(next));
      if (!done) {
        pages.back() = std::move(next.body);  // the same page, now complete
      } else {
        pages.push_back(std::move(next.body));
      }
    }
    return base::Fail(base::Error("bigquery: too many result pages"));
  }

  std::string project_, location_, dataset_, token_;
  std::optional<nakku::cloudsign::ServiceAccountKey> key_;
  std::chrono::system_clock::time_point token_expiry_{};
};

// A service-account key given as credentials (the key file's JSON in base64) or credentialsFile
// (its path); none when neither is given.
base::Result<std::optional<nakku::cloudsign::ServiceAccountKey>> ServiceAccount(std::string_view query) {
  std::string text;
  if (auto b64 = nakku::QueryValue(query, "credentials")) {
    std::replace(b64->begin(), b64->end(), ' ', '+');  // a "+" the query decoding turned into a blank
    auto decoded = base::Base64StdDecode(*b64);
    if (!decoded) return base::Fail(base::Error::Wrap(decoded.error(), "bigquery: credentials: "));
    text = std::move(*decoded);
  } else if (auto path = nakku::QueryValue(query, "credentialsFile")) {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return base::Fail(base::Errorf("bigquery: cannot read the credentials file {}", *path));
    text.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    return std::optional<nakku::cloudsign::ServiceAccountKey>();
  }
  auto key = nakku::cloudsign::ParseServiceAccountKey(text);
  if (!key) return base::Fail(base::Error::Wrap(key.error(), "bigquery: credentials: "));
  return std::optional<nakku::cloudsign::ServiceAccountKey>(std::move(*key));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenN1ql(const std::string& connstr) {
  auto url = nakku::ParseUrl(connstr);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return base::Fail(base::Error("n1ql: the connection string must be http://user:password@host:port"));
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  std::string base = url->scheme + "://" + host + ":" + (url->port.empty() ? "8093" : url->port);
  std::string auth = url->has_user ? url->user + ":" + url->password : "";
  return std::unique_ptr<Conn>(std::make_unique<N1qlConn>(std::move(base), std::move(auth)));
}

base::Result<std::unique_ptr<Conn>> OpenBigQuery(const std::string& connstr) {
  auto url = nakku::ParseUrl(connstr);
  if (!url || url->scheme != "bigquery" || url->host.empty())
    return base::Fail(
        base::Error("bigquery: the connection string must be bigquery://project/location/dataset"));
  std::vector<std::string> parts;
  std::string_view path = url->path;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0) parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  ASSIGN_OR_RETURN(auto key, ServiceAccount(url->query));
  return std::unique_ptr<Conn>(std::make_unique<BigQueryConn>(
      url->host, parts.size() > 0 ? parts[0] : "", parts.size() > 1 ? parts[1] : "",
      nakku::QueryValue(url->query, "accessToken").value_or(""), std::move(key)));
}

}  // namespace skrivo::api::sql
