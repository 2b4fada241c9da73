/*
 * Answers which base URL a service has and which extra CA file SMTP trusts, from one process-wide
 * record of overrides. Lookups and test hooks take the same mutex, and lookups return copies, so a
 * later override can't change a string already handed out.
 */
#include "skrivo/api/http/service_endpoints.h"

#include <map>
#include <mutex>

namespace skrivo::api::http {
namespace {

struct Overrides {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> urls;
  std::string ca_file;
};

Overrides& State() {
  static Overrides o;
  return o;
}

// An unknown service gets an empty string, not an error.
std::string RealURL(std::string_view service) {
  if (service == kTwilioAPI) return "https://api.twilio.com";
  if (service == kBigQueryAPI) return "https://bigquery.googleapis.com";
  return "";
}

}  // namespace

std::string ServiceBaseURL(std::string_view service) {
  Overrides& o = State();
  std::lock_guard lock(o.mu);
  auto it = o.urls.find(service);
  return it != o.urls.end() ? it->second : RealURL(service);
}

std::string SMTPExtraCAFile() {
  Overrides& o = State();
  std::lock_guard lock(o.mu);
  return o.ca_file;
}

namespace testhooks {

void SetServiceBaseURL(std::string_view service, std::string url) {
  Overrides& o = State();
  std::lock_guard lock(o.mu);
  if (url.empty()) {
    o.urls.erase(std::string(service));
  } else {
    o.urls[std::string(service)] = std::move(url);
  }
}

void SetSMTPExtraCAFile(std::string file) {
  Overrides& o = State();
  std::lock_guard lock(o.mu);
  o.ca_file = std::move(file);
}

}  // namespace testhooks
}  // namespace skrivo::api::http
