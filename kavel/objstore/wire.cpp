/*
 * Translates between what travels over HTTP and the types the stores work with: dates, URLs,
 * response headers, XML error bodies and bodies read in parts. InfoFromHeaders builds on
 * ParseHTTPDate, and StatusError on ParseXmlError. The functions keep no state between calls.
 * Dates that cannot be read become the zero Time, and XML that cannot be read becomes an empty
 * error, while ParseURL and FillPart report failure to the caller.
 */
#include "kavel/objstore/wire.h"

#include <algorithm>
#include <ctime>
#include <pugixml.hpp>

#include "kavel/kavel/errors.h"
#include "kavel/objstore/settings.h"
#include "nakku/cloudsign/uri_encode.h"
#include "nakku/utf8.h"

namespace kavel::objstore {

Time ParseISOTime(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return Time{};
  std::chrono::nanoseconds frac{0};
  if (*rest == '.') {
    // Each digit is worth a tenth of the one before, in nanoseconds: ".25" adds 200000000 and
    // 50000000. From the tenth digit on the scale is 0 and nothing more is added.
    int64_t scale = 100000000;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest, scale /= 10)
      frac += std::chrono::nanoseconds((*rest - '0') * scale);
  }
  int offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) == 2)
      offset = (hh * 60 + mm) * 60 * (*rest == '-' ? -1 : 1);
  }
  // Local time minus its offset is UTC: "12:00:00+02:00" has an offset of 7200 seconds and gives
  // 10:00. With "Z" or no zone at all the offset stays 0.
  const auto secs = std::chrono::system_clock::from_time_t(timegm(&tm)) - std::chrono::seconds(offset);
  return std::chrono::time_point_cast<Time::duration>(secs + frac);
}

Time ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return Time{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Fractions of a second are lost; the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// For a repeated key the earliest value counts. A missing key and an empty value both give "", so
// callers cannot tell them apart here.
std::string ParsedURL::First(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return "";
}

base::Result<ParsedURL> ParseURL(std::string_view text) {
  ParsedURL u;
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return base::Fail(base::Error("not a URL"));
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return base::Fail(base::Error("not a URL"));
  }
  u.scheme = nakku::AsciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  // The query is cut off first, so a slash or "@" inside it cannot be taken for part of the path
  // or the authority.
  const size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  rest = rest.substr(0, q);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : nakku::cloudsign::UriDecode(rest.substr(slash));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.user = nakku::cloudsign::UriDecode(authority.substr(0, at));
    const size_t pw = u.user.find(':');
    if (pw != std::string::npos) u.user.resize(pw);
    authority.remove_prefix(at + 1);
  }
  u.host = std::string(authority);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    std::string k(pair.substr(0, eq)), v(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // Plus signs turn into blanks before percent-decoding; the other way round an encoded plus
    // would be lost. "a%2Bb+c" becomes "a+b c".
    for (auto* s : {&k, &v})
      for (char& c : *s)
        if (c == '+') c = ' ';
    if (!k.empty()) u.query.emplace_back(nakku::cloudsign::UriDecode(k), nakku::cloudsign::UriDecode(v));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return u;
}

std::string HostHeaderOf(std::string_view url) {
  const size_t colon = url.find("://");
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  const bool https = url.rfind("https://", 0) == 0;
  if ((https && rest.ends_with(":443")) || (!https && rest.ends_with(":80")))
    rest.remove_suffix(https ? 4 : 3);
  return std::string(rest);
}

ObjectInfo InfoFromHeaders(const HttpResponse& r, std::string_view meta_prefix) {
  ObjectInfo info;
  int64_t n = 0;
  if (ParseDecimal(r.Header("content-length"), n)) info.size = n;
  info.mtime = ParseHTTPDate(r.Header("last-modified"));
  info.content_type = r.Header("content-type");
  // The prefix is compared with regard to case and then removed: with "x-amz-meta-" the header
  // "x-amz-meta-owner" is kept as "owner".
  for (const auto& [k, v] : r.headers)
    if (k.starts_with(meta_prefix)) info.metadata[k.substr(meta_prefix.size())] = v;
  return info;
}

XmlError ParseXmlError(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {};
  pugi::xml_node e = doc.child("Error");
  return {e.child_value("Code"), e.child_value("Message")};
}

base::Error StatusError(std::string_view store, std::string_view op, const HttpResponse& resp) {
  // Returns the shared error itself, so that callers can test for a missing object with
  // IsNotExist.
  if (resp.status == 404) return ErrNotExist;
  XmlError x = ParseXmlError(resp.body);
  // An answer to a HEAD request has no body to parse, so the code is then looked for in the header
  // Azure sends.
  if (x.code.empty()) x.code = resp.Header("x-ms-error-code");
  if (x.code.empty()) return base::Errorf("{}: {}: status {}", store, op, resp.status);
  return base::Errorf("{}: {}: {}: {} (status {})", store, op, x.code, x.message, resp.status);
}

// Returns true once the reader has ended and false when want bytes are there and more may follow.
// A body ending exactly at want may thus need another call, which returns true with an empty
// buffer. After an error the buffer's contents are not to be used.
base::Result<bool> FillPart(Reader& r, std::string& buf, size_t want) {
  // The buffer grows with what arrives: a small body must not cost a whole part's worth of
  // zeroed memory (for many small files that was most of the work).
  constexpr size_t kFirst = 64 << 10;
  buf.resize(std::min(want, kFirst));
  size_t have = 0;
  while (have < want) {
    // With want at 1 MiB the buffer grows from 64 KiB to 256 KiB and then to 1 MiB.
    if (have == buf.size()) buf.resize(std::min(want, buf.size() * 4));
    IOResult got =
        r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + have, buf.size() - have));
    // Counted before the end is checked, because a read may deliver its last bytes together with
    // the end.
    have += got.n;
    if (got.eof()) {
      buf.resize(have);
      return true;
    }
    if (!got.ok()) return base::Fail(got.err);
  }
  return false;
}

}  // namespace kavel::objstore
