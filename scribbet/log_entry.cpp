/*
 * Builds one JSON log line in a string buffer and hands the finished text to a queue. Construction
 * writes the opening brace with time, level and service. Field methods then append a comma, a key
 * and a value, so the object stays open until Write() adds the closing brace and newline. A
 * non-null buf_ marks a live entry; public methods test it and do nothing without it, while the
 * private helpers rely on that test having been made. Buffers come from a pool local to the thread
 * and go back to one on write, move assignment or destruction.
 */
#include "scribbet/log_entry.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/duration_text.h"
#include "base/hex.h"
#include "base/json_text.h"
#include "base/json_value.h"
#include "base/time_text.h"
#include "scribbet/chain.h"
#include "scribbet/time_text.h"

namespace scribbet {
namespace {

// Line buffers are reused per thread: a busy logger formats without allocating.
constexpr size_t kMaxPooledBuffer = 65536;
// With the size limit above, a thread keeps at most 8 x 64 KiB = 512 KiB of idle buffer capacity.
constexpr size_t kMaxPooledBuffers = 8;

// The list owns the idle buffers, and the Pool destructor deletes them when the thread ends. A
// buffer in use is not on the list and belongs to its entry.
std::vector<std::string*>& BufferPool() {
  struct Pool {
    std::vector<std::string*> free;
    ~Pool() {
      for (auto* s : free) delete s;
    }
  };
  thread_local Pool pool;
  return pool.free;
}

// Takes the buffer released last, or makes a new one. The caller owns the result and must pass it
// to ReleaseBuffer once.
std::string* AcquireBuffer() {
  auto& pool = BufferPool();
  if (!pool.empty()) {
    std::string* s = pool.back();
    pool.pop_back();
    s->clear();
    return s;
  }
  auto* s = new std::string();
  s->reserve(512);
  return s;
}

// Accepts null, which is what a moved-from or already written entry holds.
void ReleaseBuffer(std::string* s) {
  if (s == nullptr) return;
  auto& pool = BufferPool();
  // A buffer that one huge line has grown past the limit, say to 100000 bytes, is deleted so that
  // it does not stay allocated while idle.
  if (s->capacity() <= kMaxPooledBuffer && pool.size() < kMaxPooledBuffers) {
    pool.push_back(s);
  } else {
    delete s;
  }
}

// Severities without a case of their own, SeverityNone included, come out as "info".
const char* LevelWord(Severity level) {
  switch (level) {
    case SeverityTrace:
      return "trace";
    case SeverityDebug:
      return "debug";
    case SeverityWarn:
      return "warn";
    case SeverityError:
      return "error";
    default:
      return "info";
  }
}

std::string Demangle(const char* name) {
  int status = 0;
  // The result is allocated with malloc, so it must go back through free, not delete. On failure
  // the mangled name is used as it stands.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// "ns::Class::method" from a signature such as "void ns::Class::method(int) const".
std::string QualifiedName(std::string_view sig) {
  // Cut the parameter list: the last '(' at template depth 0 that is not part of "operator()".
  int depth = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<')
      ++depth;
    else if (c == '>')
      --depth;
    else if (c == '(' && depth == 0) {
      // In "bool F::operator()(int)" the first pair of parentheses belongs to the name. Both
      // characters are skipped, and the next '(' ends the name.
      if (i >= 8 && sig.substr(i - 8, 8) == "operator" && i + 1 < sig.size() && sig[i + 1] == ')') {
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  // Without a parameter list paren is still npos, and substr then keeps the whole text.
  std::string_view head = sig.substr(0, paren);
  // Drop the return type: the name starts after the last blank at template depth 0.
  depth = 0;
  size_t start = 0;
  // Blanks inside template arguments do not count: "std::map<int, int> ns::f" gives "ns::f",
  // because the blank after the comma is at depth 1.
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<')
      ++depth;
    else if (c == '>')
      --depth;
    else if (c == ' ' && depth == 0)
      start = i + 1;
  }
  return std::string(head.substr(start));
}

}  // namespace

namespace detail {
// Trailing slashes go first, so the later search cannot match at the very end and return an empty
// name: "a/b/" becomes "a/b", then "b". A name without '/' comes back whole.
std::string ShortCallerName(std::string name) {
  if (name.empty()) return ".";
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return name;
}
}  // namespace detail

namespace {

std::string IPText(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN];
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return buf;
  }
  if (ip.size() == 16) {
    if (std::memcmp(ip.data(), kMapped, 12) == 0) {
      inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
      return buf;
    }
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
  }
  std::string out = "?";
  base::AppendHex(out, ip);
  return out;
}

// Log lines keep <, > and & as they are and write bytes as text. A lenient line writes the
// floats without a JSON form as the strings "NaN", "+Inf", "-Inf" and cannot fail; a strict
// one fails on them.
base::JSONOptions LineJSON(bool lenient) {
  base::JSONOptions o;
  o.escape_html = false;
  o.lenient = lenient;
  o.binary_as_base64 = false;
  return o;
}

void AppendLenientJSON(std::string& out, const nlohmann::ordered_json& v) {
  (void)base::AppendJSONValue(out, v, LineJSON(true));
}

}  // namespace

namespace detail {
// Text types get a short name here because std::string demangles to its long basic_string form.
std::string TypeName(const std::type_info& type) {
  if (type == typeid(std::string) || type == typeid(std::string_view)) return "string";
  return Demangle(type.name());
}
}  // namespace detail

// The parameter is moved into chain_ first, so the body must read chain_, not chain. The object is
// left open for the field methods.
LogEntry::LogEntry(std::shared_ptr<const detail::Chain> chain, Severity level, TimePoint now,
                   std::string_view service)
    : chain_(std::move(chain)), buf_(AcquireBuffer()), level_(level) {
  std::string& b = *buf_;
  b += "{\"time\":\"";
  detail::AppendLineTime(b, now, chain_->useLocalTime);
  b += "\",\"level\":\"";
  b += LevelWord(level);
  b += "\",\"service\":";
  base::AppendJSONString(b, service, false);
}

// The source must lose its pointer, or both destructors would release the same buffer.
LogEntry::LogEntry(LogEntry&& other) noexcept
    : chain_(std::move(other.chain_)), buf_(other.buf_), level_(other.level_) {
  other.buf_ = nullptr;
}

LogEntry& LogEntry::operator=(LogEntry&& other) noexcept {
  if (this != &other) {
    // A line this entry was still building is dropped unwritten. The self-assignment test above
    // keeps the entry from releasing the buffer it is about to keep.
    ReleaseBuffer(buf_);
    chain_ = std::move(other.chain_);
    buf_ = other.buf_;
    level_ = other.level_;
    other.buf_ = nullptr;
  }
  return *this;
}

void LogEntry::ReleaseBuf() {
  ReleaseBuffer(buf_);
  buf_ = nullptr;
}

// The leading comma is valid because the constructor has already written members. A value must
// follow at once, so callers check for skipped values before calling this. Keys are not compared:
// using one twice writes it twice.
void LogEntry::Key(std::string_view key) {
  *buf_ += ',';
  base::AppendJSONString(*buf_, key, false);
  *buf_ += ':';
}

void LogEntry::StrRaw(std::string_view text) {
  base::AppendJSONString(*buf_, text, false);
}
void LogEntry::Int(int64_t v) {
  base::AppendJSONInt(*buf_, v);
}
void LogEntry::Uint(uint64_t v) {
  base::AppendJSONUint(*buf_, v);
}

void LogEntry::Float(double v) {
  // These are the same strings a lenient JSON value uses, so a float reads alike through Num and
  // AnyJSON.
  if (std::isnan(v)) {
    *buf_ += "\"NaN\"";
  } else if (std::isinf(v)) {
    *buf_ += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    base::AppendJSONFloat(*buf_, v);
  }
}

void LogEntry::IP(std::string_view key, std::span<const uint8_t> ip) {
  if (!buf_ || ip.empty()) return;
  Key(key);
  StrRaw(IPText(ip));
}

LogEntry& LogEntry::AnyJSON(std::string_view key, const nlohmann::ordered_json& value) {
  if (!buf_ || value.is_null()) return *this;
  Key(key);
  AppendLenientJSON(*buf_, value);
  return *this;
}

LogEntry& LogEntry::StructJSON(std::string_view key, const nlohmann::ordered_json& value) {
  if (!buf_ || value.is_null()) return *this;
  // Encoding goes to a separate string, so a failure halfway leaves no broken fragment in the
  // line. One NaN anywhere inside turns the whole value into "NAS".
  std::string text;
  if (!base::AppendJSONValue(text, value, LineJSON(false))) text = "\"NAS\"";
  return RawStruct(key, text);
}

// The text is appended unchecked, so it must be exactly one complete JSON value.
LogEntry& LogEntry::RawStruct(std::string_view key, std::string_view encoded) {
  if (!buf_) return *this;
  Key(key);
  buf_->append(encoded);
  return *this;
}

LogEntry& LogEntry::Anys(const nlohmann::ordered_json& members) {
  if (!buf_ || !members.is_object()) return *this;
  for (const auto& [k, v] : members.items()) AnyJSON(k, v);
  return *this;
}

// {"a":1,"b":null,"c":2} gives [{"a":1},{"c":2}]. A value that is neither null nor an object gives
// an empty array.
LogEntry& LogEntry::Array(std::string_view key, const nlohmann::ordered_json& members) {
  if (!buf_ || members.is_null()) return *this;
  Key(key);
  *buf_ += '[';
  bool first = true;
  if (members.is_object()) {
    for (const auto& [k, v] : members.items()) {
      if (v.is_null()) continue;
      // The comma depends on what has been written, not on position, since a skipped null may come
      // first.
      if (!first) *buf_ += ',';
      first = false;
      *buf_ += '{';
      base::AppendJSONString(*buf_, k, false);
      *buf_ += ':';
      AppendLenientJSON(*buf_, v);
      *buf_ += '}';
    }
  }
  *buf_ += ']';
  return *this;
}

void LogEntry::BoolImpl(std::string_view key, bool value) {
  Key(key);
  *buf_ += value ? "true" : "false";
}

// The bytes are written as text; Hex is the method for a hex form.
LogEntry& LogEntry::Bytes(std::string_view key, std::span<const uint8_t> value) {
  return Bytes(key, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

LogEntry& LogEntry::Bytes(std::string_view key, std::string_view value) {
  if (!buf_ || value.empty()) return *this;
  Key(key);
  StrRaw(value);
  return *this;
}

LogEntry& LogEntry::CliIP(std::span<const uint8_t> ip) {
  IP("clientIP", ip);
  return *this;
}

LogEntry& LogEntry::CliIPs(std::string_view ip) {
  return StrOpt("clientIP", ip);
}

LogEntry& LogEntry::CliPort(int64_t port) {
  return Num("clientPort", port);
}

LogEntry& LogEntry::Dur(std::string_view key, std::chrono::nanoseconds d) {
  if (!buf_) return *this;
  Key(key);
  int64_t ns = d.count();
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit in the signed type.
  uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // The sign is written apart from the digits, or it would be lost when the whole part is 0:
  // -500000 ns gives "-0.500000".
  if (ns < 0) *buf_ += '-';
  base::AppendJSONUint(*buf_, mag / 1000000);
  if (uint64_t rem = mag % 1000000; rem != 0) {
    // Exactly enough for the point, six digits and the terminating zero, as rem is below 1000000.
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%06llu", static_cast<unsigned long long>(rem));
    *buf_ += frac;
  }
  return *this;
}

LogEntry& LogEntry::DurHuman(std::string_view key, std::chrono::nanoseconds d) {
  if (!buf_) return *this;
  return Str(key, base::DurationText(d));
}

// An ok error adds no field.
void LogEntry::ErrorImpl(const base::Error& err) {
  if (!err.ok()) StrImpl("error", err.message());
}

LogEntry& LogEntry::Fields(const std::vector<nlohmann::ordered_json>& pairs) {
  if (!buf_) return *this;
  // Writing the test as i + 1 < size drops an unpaired last item and also holds for an empty list,
  // where size - 1 would wrap around.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const auto& k = pairs[i];
    const auto& v = pairs[i + 1];
    if (k.is_null() || v.is_null()) continue;
    if (k.is_string()) {
      const std::string& key = k.get_ref<const std::string&>();
      if (key.empty()) continue;
      if (v.is_string()) {
        Str(key, v.get_ref<const std::string&>());
      } else {
        AnyJSON(key, v);
      }
    } else {
      // A key of another type is used by its text form (5 -> "5").
      std::string key;
      if (k.is_number_float()) {
        detail::AppendFloatV(key, k.get<double>());
      } else {
        AppendLenientJSON(key, k);
      }
      AnyJSON(key, v);
    }
  }
  return *this;
}

void LogEntry::FnImpl(std::string_view name) {
  StrImpl("fn", name);
}

LogEntry& LogEntry::FromFunc(bool short_name) {
  if (!buf_) return *this;
  // Frames: this method, the function building the entry, its caller.
  void* frames[4];
  int n = backtrace(frames, 4);
  // Fewer than three frames means there is no caller to name. Index 2 is right only when the
  // building function calls this method directly; a wrapper between them shifts the result by one.
  if (n < 3) return *this;
  Dl_info info;
  // dladdr finds dynamic symbols, so a function that is not exported may have no name here, and
  // the field is then left out.
  if (dladdr(frames[2], &info) == 0 || info.dli_sname == nullptr) return *this;
  std::string name = QualifiedName(Demangle(info.dli_sname));
  if (name.empty()) return *this;
  return Str("fromFunc", short_name ? detail::ShortCallerName(name) : name);
}

// The default argument is evaluated at the call site, which is why it names the calling function.
// A wrapper must pass its own caller's location on.
LogEntry& LogEntry::Func(bool short_name, std::source_location where) {
  if (!buf_) return *this;
  std::string name = QualifiedName(where.function_name());
  if (name.empty()) return *this;
  return Str("func", short_name ? detail::ShortCallerName(name) : name);
}

LogEntry& LogEntry::Hex(std::string_view key, std::span<const uint8_t> value) {
  if (!buf_ || value.empty()) return *this;
  Key(key);
  *buf_ += '"';
  base::AppendHex(*buf_, value);
  *buf_ += '"';
  return *this;
}

namespace {
// Reads the chain's clock, so start has to come from the same time base for the difference to mean
// anything.
std::chrono::nanoseconds Since(const detail::Chain& chain, LogEntry::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(chain.clock() - start);
}
}  // namespace

LogEntry& LogEntry::Lath(TimePoint start) {
  // A default TimePoint counts as "not set" and writes nothing; the other latency methods follow
  // the same rule.
  if (!buf_ || start == TimePoint{}) return *this;
  return DurHuman("latencyHuman", Since(*chain_, start));
}

LogEntry& LogEntry::Latm(TimePoint start) {
  if (!buf_ || start == TimePoint{}) return *this;
  // Integer division drops the fraction: 1999999 ns is logged as 1.
  return Num("latencyMilli", static_cast<int64_t>(Since(*chain_, start).count() / 1000000));
}

LogEntry& LogEntry::Latmh(TimePoint start) {
  if (!buf_ || start == TimePoint{}) return *this;
  // One clock reading serves both fields, so the number and the text describe the same span.
  auto d = Since(*chain_, start);
  Num("latencyMilli", static_cast<int64_t>(d.count() / 1000000));
  return DurHuman("latencyHuman", d);
}

LogEntry& LogEntry::Lats(TimePoint start) {
  if (!buf_ || start == TimePoint{}) return *this;
  return Num("latencySec", static_cast<double>(Since(*chain_, start).count()) / 1e9);
}

LogEntry& LogEntry::Latsh(TimePoint start) {
  if (!buf_ || start == TimePoint{}) return *this;
  auto d = Since(*chain_, start);
  Num("latencySec", static_cast<double>(d.count()) / 1e9);
  return DurHuman("latencyHuman", d);
}

LogEntry& LogEntry::Mtd(std::string_view method) {
  return StrOpt("method", method);
}

LogEntry& LogEntry::Printf(std::string_view key, std::string_view format,
                           std::span<const detail::PrintfArg> args) {
  if (!buf_ || format.empty()) return *this;
  // Reused between calls to save allocations; it must be cleared first, since AppendPrintf adds to
  // what is there. Str copies the text into the line before this returns.
  thread_local std::string text;
  text.clear();
  detail::AppendPrintf(text, format, args);
  return Str(key, text);
}

LogEntry& LogEntry::Proto(std::string_view protocol) {
  return StrOpt("protocol", protocol);
}
LogEntry& LogEntry::Sess(std::string_view id) {
  return StrOpt("sessionID", id);
}

LogEntry& LogEntry::SrvIP(std::span<const uint8_t> ip) {
  IP("serverIP", ip);
  return *this;
}

LogEntry& LogEntry::SrvIPs(std::string_view ip) {
  return StrOpt("serverIP", ip);
}
LogEntry& LogEntry::SrvPort(int64_t port) {
  return Num("serverPort", port);
}

LogEntry& LogEntry::Stack() {
  if (!buf_) return *this;
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string text;
  // Frame 0 is this method and is left out, so the caller is numbered #0. At most 63 frames are
  // listed.
  for (int i = 1; i < n; ++i) {
    Dl_info info;
    char line[64];
    std::snprintf(line, sizeof line, "#%d %p ", i - 1, frames[i]);
    text += line;
    // Without a symbol name the path of the containing binary is shown, and failing that the
    // address stands alone.
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        text += Demangle(info.dli_sname);
      } else if (info.dli_fname != nullptr) {
        text += info.dli_fname;
      }
    }
    text += '\n';
  }
  return Str("stack", text);
}

LogEntry& LogEntry::Status(int64_t code) {
  return Num("statusCode", code);
}

void LogEntry::StrImpl(std::string_view key, std::string_view value) {
  Key(key);
  StrRaw(value);
}

// Omits the field for empty text, whereas StrImpl writes it as "".
void LogEntry::StrOptImpl(std::string_view key, std::string_view value) {
  if (!value.empty()) StrImpl(key, value);
}

LogEntry& LogEntry::Strs(std::string_view key, std::span<const std::string> values) {
  // An empty list writes no field rather than []; empty strings within a list are kept.
  if (!buf_ || values.empty()) return *this;
  Key(key);
  *buf_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) *buf_ += ',';
    StrRaw(values[i]);
  }
  *buf_ += ']';
  return *this;
}

LogEntry& LogEntry::Strs(std::string_view key, std::initializer_list<std::string_view> values) {
  if (!buf_ || values.size() == 0) return *this;
  Key(key);
  *buf_ += '[';
  bool first = true;
  for (auto v : values) {
    if (!first) *buf_ += ',';
    first = false;
    StrRaw(v);
  }
  *buf_ += ']';
  return *this;
}

void LogEntry::SvcImpl(std::string_view name) {
  StrImpl("subsystem", name);
}
void LogEntry::TagImpl(std::string_view tag) {
  StrOptImpl("tag", tag);
}

LogEntry& LogEntry::Time(std::string_view key, TimePoint t, std::chrono::seconds utc_offset) {
  if (!buf_) return *this;
  Key(key);
  *buf_ += '"';
  base::AppendRFC3339(*buf_, t, 3, utc_offset);
  *buf_ += '"';
  return *this;
}

LogEntry& LogEntry::User(std::string_view name) {
  return StrOpt("username", name);
}

// Write() has checked buf_. The chain reference below points into chain_, so chain_ is released
// last.
void LogEntry::WriteImpl() {
  const detail::Chain& chain = *chain_;
  // Daily rotation: the first line of a new day moves the file; one writer wins the swap.
  if (chain.rotateDaily && chain.fileWriter &&
      chain.day->fileWriterRef.load(std::memory_order_acquire) == chain.fileWriter.get()) {
    int64_t today = detail::DayKey(chain.clock(), chain.useLocalTime);
    int64_t current = chain.day->currentDay.load();
    // Comparing first matters: a swap between equal days would succeed and rotate on each line. If
    // two threads both see the old day, one swap succeeds and that thread rotates; the other fails
    // and goes on to queue its line.
    if (today != current && chain.day->currentDay.compare_exchange_strong(current, today))
      (void)chain.fileWriter->Rotate();
  }
  *buf_ += "}\n";
  (void)chain.queue->WriteEntry(level_, *buf_);
  // The buffer may be reused from here on, so WriteEntry must be finished with the text when it
  // returns. Clearing buf_ turns later calls, a second Write() included, into no-ops.
  ReleaseBuffer(buf_);
  buf_ = nullptr;
  chain_.reset();
}

}  // namespace scribbet
