// A small SMTP client: implicit TLS, STARTTLS (required or opportunistic) or plain text,
// authentication by the strongest mechanism the server offers that the connection allows, and
// one message per connection. Every exchange is bounded by a time-out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace skrivo::api::messaging {

enum class SmtpTLS { kNone, kImplicit, kStartTLS, kOpportunistic };

struct SmtpSettings {
  std::string host;  // also the name the server's certificate must carry
  int port = 0;
  std::string helo;  // the greeting name
  SmtpTLS tls = SmtpTLS::kNone;
  std::string user;  // empty: no authentication
  std::string password;
  std::string extra_ca_file;  // trusted beside the system's authorities; may be empty
  std::chrono::seconds timeout{15};
};

// Sends data (a whole message with CRLF line ends) from the envelope sender to the recipients.
[[nodiscard]] base::Status SendSmtp(const SmtpSettings& settings, const std::string& from,
                                    const std::vector<std::string>& to, const std::string& data);

}  // namespace skrivo::api::messaging
