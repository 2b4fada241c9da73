#include "ostrel/db/query/record_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ostrel/value_json.h"

namespace ostrel::db::query {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// The bytes that end a number, true, false or null: what may follow a value, and blanks.
constexpr std::array<bool, 256> kScalarEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(",}] \n\t\r")) t[c] = true;
  return t;
}();

// The first '"' or '\\' in [p, end), or end: sixteen bytes at a time with SSE2 while sixteen
// remain, then eight at a time (a byte equal to c gives a zero byte in w ^ c..c; the lowest
// flagged byte of the classic zero-byte test is always a true one, and on this little-endian
// layout it is the first in memory), then byte by byte.
inline const char* QuoteOrBackslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash))));
    if (m != 0) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t a = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
    const uint64_t m = ((a - kOnes) & ~a & kHigh) | ((b - kOnes) & ~b & kHigh);
    if (m != 0) return p + (std::countr_zero(m) >> 3);
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// The first byte in [p, end) that kScalarEnd holds, or end. Scalars are short, so one sixteen-
// byte step usually finds it.
inline const char* ScalarEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), brace = _mm_set1_epi8('}'), bracket = _mm_set1_epi8(']');
  const __m128i space = _mm_set1_epi8(' '), nl = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'),
                cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i punct =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, brace)), _mm_cmpeq_epi8(v, bracket));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, nl)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(punct, blank)));
    if (m != 0) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (p < end && !kScalarEnd[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// A cursor over JSON text the database wrote (already checked when it was stored). Every step
// stays inside [p, end) and answers false on anything unexpected.
class Scanner {
 public:
  Scanner(const char* p, const char* end) : p_(p), end_(end) {}

  const char* at() const { return p_; }
  const char* end() const { return end_; }
  void MoveTo(const char* p) { p_ = p; }

  // Every blank is at most ' ', so most bytes are ruled out by one comparison.
  void Blanks() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && IsSpace(*p_)) ++p_;
  }
  // The literal at the cursor, taken; false leaves the cursor where it was.
  template <size_t N>
  bool Literal(const char (&lit)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, lit, n) != 0) return false;
    p_ += n;
    return true;
  }
  // A number, true, false or null at the cursor; raw is its text (not checked).
  bool Scalar(std::string_view& raw) {
    const char* q = ScalarEnd(p_, end_);
    raw = std::string_view(p_, static_cast<size_t>(q - p_));
    p_ = q;
    return !raw.empty();
  }
  bool Take(char c) {
    Blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Peek(char c) {
    Blanks();
    return p_ < end_ && *p_ == c;
  }
  bool AtEnd() {
    Blanks();
    return p_ == end_;
  }

  // A text without escapes; out is its content.
  bool PlainText(std::string_view& out) {
    if (!Take('"')) return false;
    const char* q = QuoteOrBackslash(p_, end_);
    if (q == end_ || *q != '"') return false;
    out = std::string_view(p_, static_cast<size_t>(q - p_));
    p_ = q + 1;
    return true;
  }

  // One member of an object, "name":value, its name without escapes; raw is the value's text.
  // Compact text, as the database writes it, takes no detour through the blank skipper.
  bool Member(std::string_view& name, std::string_view& raw) {
    if (p_ < end_ && *p_ == '"') {
      ++p_;
    } else if (!Take('"')) {
      return false;
    }
    const char* q = QuoteOrBackslash(p_, end_);
    if (q == end_ || *q != '"') return false;
    name = std::string_view(p_, static_cast<size_t>(q - p_));
    p_ = q + 1;
    if (p_ < end_ && *p_ == ':') {
      ++p_;
    } else if (!Take(':')) {
      return false;
    }
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return ValueHere(raw);
    return Skip(raw);
  }
  // Past what follows a member: a comma (more to come) or the closing brace (closed).
  bool AfterMember(bool& closed) {
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      closed = false;
      return true;
    }
    closed = true;
    if (Take(',')) {
      closed = false;
      return true;
    }
    return Take('}');
  }

  // Past one value of any kind; raw is its text.
  bool Skip(std::string_view& raw) {
    Blanks();
    return ValueHere(raw);
  }
  // Past the value at the cursor (no blank before it).
  bool ValueHere(std::string_view& raw) {
    const char* start = p_;
    if (p_ == end_) return false;
    bool ok;
    if (*p_ == '"') {
      ok = SkipText();
    } else if (*p_ == '{' || *p_ == '[') {
      ok = SkipNested();
    } else {
      return Scalar(raw);
    }
    raw = std::string_view(start, static_cast<size_t>(p_ - start));
    return ok;
  }

 private:
  bool SkipText() {
    ++p_;  // the opening quote
    // Most texts are short: up to 16 bytes at a time are searched for the next quote or
    // backslash; a text longer than that is searched from quote to quote.
    for (;;) {
      const char* stop = p_ + std::min<std::ptrdiff_t>(end_ - p_, 16);
      const char* q = QuoteOrBackslash(p_, stop);
      if (q == stop) {
        if (stop == end_) return false;
        p_ = stop;  // no escape is cut here
        break;
      }
      if (*q == '"') {
        p_ = q + 1;
        return true;
      }
      if (end_ - q <= 2) return false;  // the escape, or the text, is cut short
      p_ = q + 2;                       // past the escape
    }
    for (;;) {
      const auto* quote = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
      if (quote == nullptr) return false;
      size_t slashes = 0;
      for (const char* b = quote; b > p_ && b[-1] == '\\'; --b) ++slashes;
      p_ = quote + 1;
      if (slashes % 2 == 0) return true;
    }
  }
  bool SkipNested() {
    int depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        if (!SkipText()) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; integral when it has
// neither fraction nor exponent.
bool JsonNumber(std::string_view s, bool& integral) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  integral = true;
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
    integral = false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
    integral = false;
  }
  return i == n;
}

// One member value as partialBodyMap decodes it: numbers as floats, texts, Booleans, null;
// objects and lists through the general decoder.
bool DecodeRaw(std::string_view raw, Value& out) {
  const char c = raw.front();
  if (c == '"') {
    if (raw.size() < 2 || raw.back() != '"') return false;
    std::string_view body = raw.substr(1, raw.size() - 2);
    if (body.find('\\') == std::string_view::npos) {
      out = Value(std::string(body));
      return true;
    }
  }
  if (c == '"' || c == '{' || c == '[') {  // escaped texts, objects and lists: the general decoder
    auto v = DecodeValueJSON(raw);
    if (!v) return false;
    out = std::move(*v);
    return true;
  }
  if (raw == "true" || raw == "false") {
    out = Value(raw == "true");
    return true;
  }
  if (raw == "null") {
    out = Value();
    return true;
  }
  bool integral = false;
  if (!JsonNumber(raw, integral)) return false;
  // A whole number of up to 15 digits is exact in a double: read without the general parser.
  if (integral && raw.size() <= 15) {
    const bool negative = raw[0] == '-';
    int64_t n = 0;
    for (size_t i = negative ? 1 : 0; i < raw.size(); ++i) n = n * 10 + (raw[i] - '0');
    out = Value(negative ? -static_cast<double>(n) : static_cast<double>(n));
    return true;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;  // out of range: the general reader
  out = Value(d);
  return true;
}

bool ReadInt(std::string_view raw, int64_t& out) {
  // Time stamps are plain digits: up to 18 without a leading zero cannot overflow.
  if (!raw.empty() && raw.size() <= 18 && raw[0] >= '1' && raw[0] <= '9') {
    int64_t n = 0;
    size_t i = 0;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) n = n * 10 + (raw[i] - '0');
    if (i == raw.size()) {
      out = n;
      return true;
    }
  }
  bool integral = false;
  if (!JsonNumber(raw, integral) || !integral) return false;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  return ec == std::errc() && end == raw.data() + raw.size();
}

bool ReadMeta(Scanner& s, document& doc) {
  if (!s.Take('{')) return false;
  if (s.Take('}')) return true;
  for (;;) {
    std::string_view name, raw;
    if (!s.PlainText(name) || !s.Take(':') || !s.Skip(raw)) return false;
    if (name == "ts" || name == "exp") {
      if (!ReadInt(raw, name == "ts" ? doc.Meta.Timestamp : doc.Meta.Expiration)) return false;
    } else if (name == "ext") {
      return false;  // extended metadata: the standard reader keeps its exact text
    }
    if (s.Take(',')) continue;
    return s.Take('}');
  }
}

// The place of name in keys, or -1; the length and first byte rule most names out.
inline int WantedAt(const std::vector<std::string>& keys, std::string_view name) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    if (k.size() == name.size() &&
        (name.empty() || (k[0] == name[0] && std::memcmp(k.data(), name.data(), name.size()) == 0))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Up to this many wanted keys are tracked by a bit each while a map is filled in place.
constexpr size_t kTrackedKeys = 64;

// Sets member name (keys[at]) of m to v: a member m holds already keeps its node.
void SetMember(DocumentMap& m, std::string_view name, Value&& v, int at, uint64_t& seen) {
  if (auto it = m.find(name); it != m.end()) {
    it->second = std::move(v);
  } else {
    m.emplace(std::string(name), std::move(v));
  }
  if (static_cast<size_t>(at) < kTrackedKeys) seen |= uint64_t{1} << at;
}

// Drops the members of m that the body just read did not set (left from an earlier record).
void DropUnseen(DocumentMap& m, const std::vector<std::string>& keys, uint64_t seen) {
  for (auto it = m.begin(); it != m.end();) {
    const int at = WantedAt(keys, it->first);
    if (at >= 0 && (seen >> at & 1) != 0) {
      ++it;
    } else {
      it = m.erase(it);
    }
  }
}

enum class Compact { kRead, kNotCompact, kBad };

// The members of a body without blanks, as the database writes it, from its '{' at p: one pass
// over local pointers. On kRead *after is past the closing brace; kNotCompact sends the body to
// the member-by-member reader, kBad (a wanted member it cannot decode) declines the record.
Compact ReadCompactBody(const char* p, const char* end, const std::vector<std::string>* keys, DocumentMap& m,
                        uint64_t& seen, const char** after) {
  ++p;
  if (p < end && *p == '}') {
    *after = p + 1;
    return Compact::kRead;
  }
  for (;;) {
    if (p == end || *p != '"') return Compact::kNotCompact;
    const char* name = ++p;
    const char* q = QuoteOrBackslash(p, end);
    if (end - q < 3 || *q != '"' || q[1] != ':') return Compact::kNotCompact;
    p = q + 2;
    const char* value = p;
    const char c = *p;
    if (c == '"' || c == '{' || c == '[') {
      Scanner s(p, end);
      std::string_view raw;
      if (!s.ValueHere(raw)) return Compact::kNotCompact;
      p = s.at();
    } else {
      p = ScalarEnd(p, end);
      if (p == value) return Compact::kNotCompact;
    }
    const std::string_view member(name, static_cast<size_t>(q - name));
    if (const int at = keys ? WantedAt(*keys, member) : -1; at >= 0) {
      Value v;
      if (!DecodeRaw(std::string_view(value, static_cast<size_t>(p - value)), v)) return Compact::kBad;
      SetMember(m, member, std::move(v), at, seen);
    }
    if (p == end) return Compact::kNotCompact;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p != '}') return Compact::kNotCompact;
    *after = p + 1;
    return Compact::kRead;
  }
}

bool ReadBody(Scanner& s, const std::vector<std::string>* keys, std::string_view& body, DocumentMap* map) {
  const char* start = (s.Blanks(), s.at());
  if (start == s.end() || *start != '{') return false;
  // The caller's map is filled in place, so a scan that passes the same map for every record
  // reuses its nodes; what an earlier record left is dropped after the body is read.
  DocumentMap local;
  DocumentMap& m = map ? *map : local;
  if (!keys || keys->size() > kTrackedKeys) m.clear();
  uint64_t seen = 0;
  const char* after = nullptr;
  switch (ReadCompactBody(start, s.end(), keys, m, seen, &after)) {
    case Compact::kRead:
      s.MoveTo(after);
      body = std::string_view(start, static_cast<size_t>(after - start));
      if (keys && keys->size() <= kTrackedKeys && !m.empty()) DropUnseen(m, *keys, seen);
      return true;
    case Compact::kBad:
      return false;
    case Compact::kNotCompact:
      m.clear();
      break;
  }
  if (!s.Take('{')) return false;
  if (!s.Take('}')) {
    for (bool closed = false; !closed;) {
      std::string_view name, raw;
      if (!s.Member(name, raw)) return false;
      if (const int at = keys ? WantedAt(*keys, name) : -1; at >= 0) {
        Value v;
        if (!DecodeRaw(raw, v)) return false;
        SetMember(m, name, std::move(v), at, seen);
      }
      if (!s.AfterMember(closed)) return false;
    }
  }
  body = std::string_view(start, static_cast<size_t>(s.at() - start));
  return true;
}

// The record exactly as the database writes it, {"meta":{"ts":T[,"exp":E]},"doc":BODY}, read by
// its fixed literals; false for any other form, which the member-by-member reader takes.
bool ReadWrittenShape(std::string_view stored, const std::vector<std::string>* keys, document& doc,
                      DocumentMap* map, std::string_view& text) {
  Scanner s(stored.data(), stored.data() + stored.size());
  std::string_view raw;
  if (!s.Literal(R"({"meta":{"ts":)") || !s.Scalar(raw) || !ReadInt(raw, doc.Meta.Timestamp)) return false;
  if (s.Literal(R"(,"exp":)") && (!s.Scalar(raw) || !ReadInt(raw, doc.Meta.Expiration))) return false;
  return s.Literal(R"(},"doc":)") && ReadBody(s, keys, text, map) && s.Literal("}") && s.AtEnd();
}

}  // namespace

bool quickReadRecord(std::string_view stored, const std::vector<std::string>* keys, document& doc,
                     DocumentMap* map, std::string_view* body) {
  std::string_view written;
  if (ReadWrittenShape(stored, keys, doc, map, written)) {
    if (body) {
      *body = written;
    } else {
      doc.Doc.assign(written);
    }
    return true;
  }
  doc.Meta = DocumentMetadata{};
  Scanner s(stored.data(), stored.data() + stored.size());
  if (!s.Take('{')) return false;
  bool sawDoc = false;
  std::string_view text;
  if (!s.Take('}')) {
    for (;;) {
      std::string_view name;
      if (!s.PlainText(name) || !s.Take(':')) return false;
      if (name == "doc") {
        if (sawDoc || !ReadBody(s, keys, text, map)) return false;
        sawDoc = true;
      } else if (name == "meta") {
        if (!s.Peek('{') || !ReadMeta(s, doc)) return false;
      } else {
        std::string_view raw;
        if (!s.Skip(raw)) return false;
      }
      if (s.Take(',')) continue;
      if (!s.Take('}')) return false;
      break;
    }
  }
  if (!sawDoc || !s.AtEnd()) return false;
  if (body) {
    *body = text;
  } else {
    doc.Doc.assign(text);
  }
  return true;
}

}  // namespace ostrel::db::query
