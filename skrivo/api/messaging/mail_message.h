// E-mail messages: address parsing and the MIME text of a message with a plain-text body in
// quoted-printable and an optional attachment in base64.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skrivo::api::messaging {

struct MailAddress {
  std::string name;  // display name, may be empty
  std::string addr;  // local@domain
};

// "a@b.c" or "Name <a@b.c>" (the name may be quoted). Fails with "mail: ..." texts.
[[nodiscard]] base::Result<MailAddress> ParseMailAddress(std::string_view text);

struct MailMessage {
  MailAddress from;
  std::vector<MailAddress> to;
  std::string subject;
  std::string body;
  std::string attachment_path;  // empty: none
};

// The whole message text (CRLF line ends) with Date, Message-ID, MIME-Version and X-Mailer;
// fails when the attachment cannot be read.
[[nodiscard]] base::Result<std::string> RenderMailMessage(const MailMessage& m);

}  // namespace skrivo::api::messaging
