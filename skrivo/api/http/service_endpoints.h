// Where the fixed outside services the script functions call live, and the one way tests move
// them to local fakes (no script option can): the base URL of the Twilio and BigQuery APIs and
// an extra certificate authority that mail over TLS trusts.
#pragma once

#include <string>
#include <string_view>

namespace skrivo::api::http {

inline constexpr std::string_view kTwilioAPI = "twilio";
inline constexpr std::string_view kBigQueryAPI = "bigquery";

// The base URL of service (no trailing slash): the real one unless a test set another.
[[nodiscard]] std::string ServiceBaseURL(std::string_view service);
// The extra CA file of SMTP over TLS; empty when none was set.
[[nodiscard]] std::string SMTPExtraCAFile();

namespace testhooks {
// Points service at url ("" restores the real address).
void SetServiceBaseURL(std::string_view service, std::string url);
// Trusts the certificates of file for SMTP over TLS as well ("" stops).
void SetSMTPExtraCAFile(std::string file);
}  // namespace testhooks

}  // namespace skrivo::api::http
