// The encoding, hash and data-format globals: Base64Encode, Base64Decode, HashString,
// HmacSign, HmacVerify, ParseCSV, FormatCSV, ParseXML, TcpConnect and FormatDateTime. They
// compute values and log only a single Debug line when they fall back or fail.
#include <fmt/format.h>

#include <ctime>
#include <string>

#include "base/base64.h"
#include "base/time_text.h"
#include "kavel/localfs/endpoint_breaker.h"
#include "nakku/utf8.h"
#include "scribbet/printf.h"
#include "skrivo/api/encoding/csv_text.h"
#include "skrivo/api/encoding/digests.h"
#include "skrivo/api/encoding/encoding.h"
#include "skrivo/api/encoding/xml_tree.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/arg_utils.h"

namespace skrivo::api::encoding {
namespace {

// FormatDateTime throws this as its whole ScriptError text, and the test table compares it word
// for word.
constexpr std::string_view kNotADate =
    "FormatDateTime: the second argument is not a date; pass a Date, a TimeStamp from a listing or stat, or "
    "epoch "
    "milliseconds, or omit it for the current time";

// Applies when TcpConnect gets fewer than three arguments; an explicit 0 selects kNoTcpTimeout
// instead.
constexpr int64_t kDefaultTcpTimeoutMs = 5000;
// A time-out of 0 leaves the attempt to the operating system's own connect time-out, which
// ends well within this.
constexpr std::chrono::hours kNoTcpTimeout(24);

// Both range checks come before the prober, so a negative time-out or a port such as 70000 fails
// without any dial, and the port fits an int by the time it is narrowed. Port 0 passes the check
// and is left to the prober.
base::Status DialTcp(const std::string& host, int64_t port, int64_t timeout_ms) {
  if (timeout_ms < 0) return base::Fail(base::Error("i/o timeout"));
  if (port < 0 || port > 65535) return base::Fail(base::Errorf("dial tcp: address {}: invalid port", port));
  const std::chrono::milliseconds timeout =
      timeout_ms == 0 ? std::chrono::milliseconds(kNoTcpTimeout) : std::chrono::milliseconds(timeout_ms);
  // One prober is made on the first dial and shared by every later one in the process; C++ makes
  // this initialisation thread-safe.
  static const std::shared_ptr<kavel::localfs::EndpointProber> prober = kavel::localfs::TcpProber();
  return prober->Dial(host, static_cast<int>(port), timeout);
}

// The separator argument of the CSV functions: its first byte when given and not empty.
char CsvSeparator(Args& a) {
  // The count is tested first because a missing argument can read as the text "undefined", whose
  // first byte would otherwise become the separator. '' also gives a comma, and '\tx' gives a tab.
  if (a.Count() < 2) return ',';
  std::string sep = a.Text(1);
  return sep.empty() ? ',' : sep[0];
}

// Whole numbers up to 2^53 in plain decimal.
constexpr int64_t kMaxExactInt = int64_t{1} << 53;

// Declared ahead because it and AppendDebugForm call each other for nested values.
void AppendCell(std::string& out, const HostValue& v);

// A readable, non-JSON form for lists, records and dates inside a cell.
void AppendDebugForm(std::string& out, const HostValue& v) {
  // Elements go back through AppendCell, so nested values work: [1, 2] gives [1 2] and {k: 'v'}
  // gives map[k:v]. The form cannot be parsed back: a null element leaves just its separator, so
  // [1, null, 2] gives two spaces between 1 and 2.
  if (const HostList* list = v.AsList()) {
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      AppendCell(out, (*list)[i]);
    }
    out += ']';
  } else if (const HostRecord* rec = v.AsRecord()) {
    out += "map[";
    for (size_t i = 0; i < rec->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*rec)[i].key;
      out += ':';
      AppendCell(out, (*rec)[i].value);
    }
    out += ']';
  } else if (v.IsTime()) {
    base::AppendRFC3339(out, v.AsTime(), 3);
  } else {
    out += "<object>";
  }
}

// Null and undefined add nothing, which leaves the cell empty. Integers up to 9007199254740992
// either side of zero are written in full; larger ones go through double, so 1152921504606846976
// becomes 1.152921504606847e+18.
void AppendCell(std::string& out, const HostValue& v) {
  if (v.IsNullish()) return;
  if (v.IsText()) {
    out += v.AsText();
  } else if (v.IsBool()) {
    out += v.AsBool() ? "true" : "false";
  } else if (v.IsInt() && v.AsInt() >= -kMaxExactInt && v.AsInt() <= kMaxExactInt) {
    out += std::to_string(v.AsInt());
  } else if (v.IsInt()) {
    scribbet::detail::AppendFloatV(out, static_cast<double>(v.AsInt()));
  } else if (v.IsFloat()) {
    scribbet::detail::AppendFloatV(out, v.AsFloat());
  } else {
    AppendDebugForm(out, v);
  }
}

// A row that is not a list becomes a row without cells, so FormatCSV([5, ['a']]) still writes an
// empty line for the 5 and later rows keep their position.
CsvRow RowOf(const HostValue& v) {
  CsvRow row;
  const HostList* cells = v.AsList();
  if (cells == nullptr) return row;
  for (const HostValue& cell : *cells) {
    std::string text;
    AppendCell(text, cell);
    row.push_back(std::move(text));
  }
  return row;
}

// Cells stay text, so a parsed 1 reaches the script as "1", and rows may differ in length.
HostValue RowsValue(const std::vector<CsvRow>& rows) {
  HostList out;
  out.reserve(rows.size());
  for (const CsvRow& row : rows) {
    HostList cells(row.begin(), row.end());
    out.push_back(HostValue(std::move(cells)));
  }
  return out;
}

// The zone offset a date text names (UTC unless it ends in +hh:mm or -hh:mm).
std::chrono::seconds TextZoneOffset(std::string_view s) {
  // 25 is the length of a full date with offset, such as 2024-02-29T10:20:30+02:00. The offset
  // digits are read without a check, so call this only on text that asTime has accepted.
  if (s.size() < 25) return std::chrono::seconds(0);
  std::string_view z = s.substr(s.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return std::chrono::seconds(0);
  int h = (z[1] - '0') * 10 + (z[2] - '0');
  int m = (z[4] - '0') * 10 + (z[5] - '0');
  // The sign applies to the sum of both parts: -01:30 is 5400 seconds, then negated.
  std::chrono::seconds off = std::chrono::hours(h) + std::chrono::minutes(m);
  return z[0] == '-' ? -off : off;
}

// The broken-down fields of a date: local time unless the date came from a text that names
// its own zone (a text without one is UTC).
std::tm FieldsOf(const HostValue& arg, TimePoint t) {
  std::tm tm{};
  if (arg.IsText()) {
    // Shifting the instant and breaking it down as UTC restores the clock time in the text:
    // 1500-06-30T23:30:00-01:00 is 00:30 UTC the next day, and minus one hour it is 23:30 again.
    // Rounding down matters before 1970: half a second before the epoch belongs to second -1, not
    // 0.
    const std::time_t secs =
        std::chrono::floor<std::chrono::seconds>(t + TextZoneOffset(arg.AsText())).time_since_epoch().count();
    gmtime_r(&secs, &tm);
    return tm;
  }
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  localtime_r(&secs, &tm);
  return tm;
}

// Copies the layout from left to right, replacing case-sensitive words; inserted digits are not
// scanned again. For 1970, YYYYYY gives 1970YY, and yyyy or a single M stays as written. No word
// is a prefix of another, so their order in the table is free.
std::string ExpandLayout(std::string_view layout, const std::tm& tm) {
  struct Word {
    std::string_view word;
    int value;
    int width;
  };
  const Word words[] = {{"YYYY", tm.tm_year + 1900, 4}, {"MM", tm.tm_mon + 1, 2}, {"DD", tm.tm_mday, 2},
                        {"HH", tm.tm_hour, 2},          {"mm", tm.tm_min, 2},     {"ss", tm.tm_sec, 2}};
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    bool replaced = false;
    for (const Word& w : words) {
      if (layout.substr(i).starts_with(w.word)) {
        // The width is a minimum: year 999 prints as 0999, while 275760 keeps all its digits.
        out += fmt::format("{:0{}d}", w.value, w.width);
        i += w.word.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += layout[i++];
  }
  return out;
}

}  // namespace

// Most handlers keep a reference to run, so run must outlive the functions installed in rt.
void InstallEncodingFuncs(Runtime& rt, engine::ScriptRun& run) {
  rt.SetGlobal("Base64Encode",
               HostValue::Function([](Args& a) { return HostValue(base::Base64StdEncode(a.Text(0))); }));
  rt.SetGlobal("Base64Decode", HostValue::Function([&run](Args& a) {
                 auto bytes = base::Base64StdDecode(a.Text(0));
                 if (!bytes) {
                   run.logDebug("Base64Decode", "decode error: " + bytes.error().message());
                   return HostValue("");
                 }
                 // Bytes that decode but are not UTF-8 are no error: /w== is the byte FF and comes
                 // back as U+FFFD, without a log line.
                 return HostValue(nakku::ToValidUTF8(*bytes));
               }));
  // An unknown algorithm word fails with "" instead of quietly giving another digest.
  auto hex_or_unknown = [&run](std::string_view fn, const std::string& word, std::optional<std::string> hex) {
    // The handlers copy this lambda, since the local is gone once installation returns; the copies
    // still refer to run. A digest is never empty, so "" can only mean failure.
    if (hex) return HostValue(std::move(*hex));
    run.logDebug(fn, "unknown algorithm: " + word);
    return HostValue("");
  };
  rt.SetGlobal("HashString", HostValue::Function([hex_or_unknown](Args& a) {
                 std::string word = a.Text(0);
                 return hex_or_unknown("HashString", word, HashHex(word, a.Text(1)));
               }));
  rt.SetGlobal("HmacSign", HostValue::Function([hex_or_unknown](Args& a) {
                 std::string word = a.Text(0);
                 return hex_or_unknown("HmacSign", word, HmacHex(word, a.Text(1), a.Text(2)));
               }));
  rt.SetGlobal("HmacVerify", HostValue::Function([&run](Args& a) {
                 std::string word = a.Text(0);
                 // HmacMatches is false both for a wrong signature and for an unknown word. Trying
                 // the word alone, on an empty key and message, lets just the unknown word be
                 // logged.
                 if (!HmacHex(word, "", "")) {
                   run.logDebug("HmacSign", "unknown algorithm: " + word);
                   return HostValue(false);
                 }
                 return HostValue(HmacMatches(word, a.Text(1), a.Text(2), a.Text(3)));
               }));
  rt.SetGlobal("ParseCSV", HostValue::Function([&run](Args& a) {
                 std::string text = a.Text(0);
                 auto rows = ParseCsv(text, CsvSeparator(a));
                 if (!rows) {
                   // An error drops the rows read before it. Empty text also gives an empty list,
                   // so the Debug line is what tells the two apart.
                   run.logDebug("ParseCSV", "parse error: " + rows.error().message());
                   return HostValue(HostList{});
                 }
                 return RowsValue(*rows);
               }));
  rt.SetGlobal("FormatCSV", HostValue::Function([](Args& a) {
                 HostValue rows = a.Export(0);
                 const char sep = CsvSeparator(a);
                 const HostList* list = rows.AsList();
                 if (list == nullptr) return HostValue("");
                 std::string out;
                 for (const HostValue& row : *list) {
                   // One row that cannot be written, as with a quote for separator, empties the
                   // whole result, including the rows already in out.
                   if (!AppendCsvRow(out, RowOf(row), sep)) return HostValue("");
                 }
                 return HostValue(std::move(out));
               }));
  rt.SetGlobal("ParseXML", HostValue::Function([&run](Args& a) {
                 auto tree = ParseXmlTree(a.Text(0));
                 if (!tree) {
                   run.logDebug("ParseXML", "parse error: " + tree.error().message());
                   // Null marks a failed parse; blank text gives an empty record instead.
                   return HostValue(HostValue::Null{});
                 }
                 return std::move(*tree);
               }));
  rt.SetGlobal("TcpConnect", HostValue::Function([&run](Args& a) {
                 std::string host = a.Text(0);
                 const int64_t port = a.Int(1);
                 const int64_t timeout_ms = a.Count() > 2 ? a.Int(2) : kDefaultTcpTimeoutMs;
                 const std::string address = kavel::localfs::DialAddress(host, static_cast<int>(port));
                 auto connected = DialTcp(host, port, timeout_ms);
                 if (!connected) {
                   run.logDebug("TcpConnect",
                            fmt::format("connection failed: {} [{}]", address, connected.error().message()));
                   return HostValue(false);
                 }
                 return HostValue(true);
               }));
  rt.SetGlobal("FormatDateTime", HostValue::Function([](Args& a) {
                 std::string layout = a.Text(0);
                 HostValue arg = a.Export(1);
                 // No date means now, shown in local time because arg is not text.
                 if (arg.IsNullish())
                   return HostValue(
                       ExpandLayout(layout, FieldsOf(arg, std::chrono::floor<TimePoint::duration>(
                                                              std::chrono::system_clock::now()))));
                 auto t = asTime(arg);
                 // An unreadable date throws to the script instead of logging a Debug line.
                 if (!t) throw ScriptError(std::string(kNotADate));
                 return HostValue(ExpandLayout(layout, FieldsOf(arg, *t)));
               }));
}

}  // namespace skrivo::api::encoding
