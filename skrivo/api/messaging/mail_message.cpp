/*
 * Turns address texts into checked name and address pairs and builds a complete MIME message as
 * one string. ParseMailAddress splits off the display name and lets CheckAddrSpec judge the rest;
 * RenderMailMessage later writes those parts into the headers without checking the addresses
 * again, so a MailAddress should come from the parser. The body goes out as quoted-printable, and
 * an attachment is held whole in memory and added as base64 in a second part.
 */
#include "skrivo/api/messaging/mail_message.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "base/hex.h"
#include "nakku/crypto.h"

namespace skrivo::api::messaging {
namespace {

// Besides the atom characters of RFC 5322 this admits the dot, whose placement CheckAddrSpec
// tests, and bytes from 0x80 up, so UTF-8 addresses pass.
bool IsAtext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

base::Status CheckAddrSpec(std::string_view a) {
  // The split is at the last @. In "a@b@c" the local part becomes "a@b" and fails below, since @
  // is not an accepted character. Spaces, quotes, angle brackets and line breaks fail the same
  // way, so an accepted address cannot break out of its header.
  const size_t at = a.rfind('@');
  if (at == std::string_view::npos) return base::Fail(base::Error("mail: missing @ in addr-spec"));
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty()) return base::Fail(base::Error("mail: invalid string"));
  if (domain.empty()) return base::Fail(base::Error("mail: no domain in addr-spec"));
  for (std::string_view part : {local, domain}) {
    // Both parts are known to be non-empty here, which front and back require.
    if (part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos)
      return base::Fail(base::Error("mail: invalid string"));
    for (char c : part) {
      if (!IsAtext(c)) return base::Fail(base::Error("mail: invalid string"));
    }
  }
  return base::Ok();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool NeedsEncoding(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Tabs and line breaks count as control characters here, so a text holding one gets encoded.
    if (b >= 0x80 || b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// A header text as it may stand: as given when plain printable ASCII, else an RFC 2047 word
// (which also keeps line breaks from starting another header).
std::string HeaderText(std::string_view s) {
  if (!NeedsEncoding(s)) return std::string(s);
  // For example "é", the bytes C3 A9, becomes =?UTF-8?b?w6k=?=.
  return "=?UTF-8?b?" + base::Base64StdEncode(s) + "?=";
}

std::string FormatAddress(const MailAddress& a) {
  if (a.name.empty()) return "<" + a.addr + ">";
  // An encoded word is not decoded inside a quoted string, so this form goes without quotes; a
  // plain name is quoted below so that commas and the like do not split the address list.
  if (NeedsEncoding(a.name)) return HeaderText(a.name) + " <" + a.addr + ">";
  std::string quoted = "\"";
  for (char c : a.name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\" <" + a.addr + ">";
}

// Quoted-printable (RFC 2045): lines of at most 76 characters, CRLF line ends.
std::string QuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t line = 0;
  auto put = [&](std::string_view piece) {
    // The limit is 75 and not 76 because a soft break adds a "=" to the line. An escape such as
    // =3D is passed as one piece, so a break never falls inside it.
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    // The CR of a CRLF pair is dropped and the LF writes both, so LF and CRLF input give the same
    // output. A lone CR is escaped as =0D.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      line = 0;
      continue;
    }
    // A space or tab that ends a line must be escaped, as mail systems may strip it: "a \n"
    // becomes "a=20" and a line end.
    const bool at_line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    const bool plain = (b >= 33 && b <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    if (plain) {
      put(std::string_view(&c, 1));
    } else {
      const char enc[3] = {'=', kHex[b >> 4], kHex[b & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

std::string Base64Lines(std::string_view data) {
  const std::string b64 = base::Base64StdEncode(data);
  std::string out;
  // 76 characters carry 57 bytes, so 58 bytes give a full line and one of 4 characters. Empty data
  // gives no line.
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

std::string ContentTypeOf(const std::filesystem::path& p) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  }};
  // Only the last extension counts, in any letter case: "A.TAR.GZ" is looked up as ".gz".
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::string DateHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return buf;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  nakku::MustRandom(b);
  return base::HexEncode(b);
}

std::string HostName() {
  char buf[256] = {};
  // The last byte of the zero-filled buffer is held back, so even a cut-off name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace

base::Result<MailAddress> ParseMailAddress(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.empty()) return base::Fail(base::Error("mail: no address"));
  MailAddress out;
  if (s.back() == '>') {
    // The last "<" opens the address, so the name itself may hold one.
    const size_t open = s.rfind('<');
    if (open == std::string_view::npos) return base::Fail(base::Error("mail: unclosed angle-addr"));
    std::string_view name = Trim(s.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
      for (size_t i = 0; i < name.size(); ++i) {
        // A backslash stands for the character after it, undoing the escapes that FormatAddress
        // writes; one at the very end is kept as it is.
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        out.name.push_back(name[i]);
      }
    } else {
      out.name = std::string(name);
    }
    // Line breaks at the ends of an unquoted name are already trimmed; one left inside is refused
    // rather than encoded.
    if (NeedsEncoding(out.name) && out.name.find_first_of("\r\n") != std::string::npos)
      return base::Fail(base::Error("mail: invalid display name"));
    s = s.substr(open + 1, s.size() - open - 2);
  }
  RETURN_IF_ERROR(CheckAddrSpec(s));
  out.addr = std::string(s);
  return out;
}

base::Result<std::string> RenderMailMessage(const MailMessage& m) {
  std::string attachment;
  std::filesystem::path path(m.attachment_path);
  if (!m.attachment_path.empty()) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // Opening a directory for reading can succeed on POSIX systems, hence the separate test; the
    // error_code form keeps it from throwing.
    if (!in || std::filesystem::is_directory(path, ec))
      return base::Fail(base::Errorf("cannot read attachment {}", m.attachment_path));
    attachment.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return base::Fail(base::Errorf("cannot read attachment {}", m.attachment_path));
  }
  std::string out;
  out += "From: " + FormatAddress(m.from) + "\r\n";
  out += "To: ";
  for (size_t i = 0; i < m.to.size(); ++i) out += (i ? ", " : "") + FormatAddress(m.to[i]);
  out += "\r\nSubject: " + HeaderText(m.subject) + "\r\n";
  out += "Date: " + DateHeader() + "\r\n";
  out += "Message-ID: <" + RandomHex(16) + "@" + HostName() + ">\r\n";
  out += "MIME-Version: 1.0\r\nX-Mailer: Movrit\r\n";
  const std::string body_headers =
      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n";
  // Without an attachment the message is a single part, and the body's headers join the main ones.
  if (m.attachment_path.empty()) return out + body_headers + "\r\n" + QuotedPrintable(m.body);
  const std::string boundary = RandomHex(15);
  out += "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n";
  // The line end after the body belongs to the next delimiter, which must start on a line of its
  // own.
  out += "--" + boundary + "\r\n" + body_headers + "\r\n" + QuotedPrintable(m.body) + "\r\n";
  const std::string file = path.filename().string();
  // A quote or backslash would end or alter the quoted parameter. The base64 alphabet has neither,
  // so such a name is encoded even when it is plain ASCII.
  const std::string name = file.find_first_of("\"\\") == std::string::npos
                               ? HeaderText(file)
                               : "=?UTF-8?b?" + base::Base64StdEncode(file) + "?=";
  out += "--" + boundary + "\r\nContent-Type: " + ContentTypeOf(path) + "; name=\"" + name + "\"\r\n";
  out += "Content-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  out += Base64Lines(attachment);
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace skrivo::api::messaging
