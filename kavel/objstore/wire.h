// Small pieces of the stores' wire formats: times, URLs, XML error bodies, upload buffering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/file_info.h"
#include "kavel/kavel/io.h"
#include "kavel/objstore/http.h"
#include "kavel/objstore/store.h"

namespace kavel::objstore {

// "2009-10-12T17:50:30.000Z" (any fraction, "Z" or an offset); zero when it does not parse.
Time ParseISOTime(std::string_view text);
// "Wed, 12 Oct 2009 17:50:30 GMT"; zero when it does not parse.
Time ParseHTTPDate(std::string_view text);
// The same form, for request headers.
std::string FormatHTTPDate(Time t);

struct ParsedURL {
  std::string scheme;  // lower case
  std::string user;
  std::string host;                                        // host[:port]
  std::string path;                                        // decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string First(std::string_view key) const;           // first value, or ""
};
// A URL of the form scheme://[user@]host[:port][/path][?query]; fails on anything else.
base::Result<ParsedURL> ParseURL(std::string_view text);

// The host and port of an http(s) URL as a Host header carries it ("h", "h:9000").
std::string HostHeaderOf(std::string_view url);

// Size, time, type and the metadata headers (names after meta_prefix, "x-amz-meta-") of a
// HEAD answer.
ObjectInfo InfoFromHeaders(const HttpResponse& r, std::string_view meta_prefix);

// Code and Message of an XML error body ("" when absent).
struct XmlError {
  std::string code, message;
};
XmlError ParseXmlError(std::string_view body);

// The error of an unexpected answer: ErrNotExist for 404, otherwise
// "<store>: <op>: <code>: <message> (status N)".
base::Error StatusError(std::string_view store, std::string_view op, const HttpResponse& resp);

// A writer that counts what passes through it into n.
class CountingWriter : public Writer {
 public:
  CountingWriter(Writer& w, int64_t& n) : w_(w), n_(n) {}
  IOResult Write(std::span<const uint8_t> buf) override {
    IOResult r = w_.Write(buf);
    n_ += int64_t(r.n);
    return r;
  }

 private:
  Writer& w_;
  int64_t& n_;
};

// Reads from r until buf holds want bytes or r ends. Returns true at the end of r (ErrEOF),
// false when buf is full; an error of r is returned.
base::Result<bool> FillPart(Reader& r, std::string& buf, size_t want);

}  // namespace kavel::objstore
