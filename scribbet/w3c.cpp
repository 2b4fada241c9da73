/*
 * Converts JSON log lines into W3C extended log lines. Parse sorts the members of a line into
 * level, message and the rest; a message that is not empty then sends the entry to AppendComment,
 * and an entry without one goes to AppendRecord. The time shown is the moment passed in by the
 * caller, since Parse drops the line's own time. W3cWriter does this for each entry and passes the
 * result to the next writer, while W3cHeader supplies the lines that name the columns.
 */
#include "scribbet/w3c.h"

#include <array>
#include <utility>
#include <vector>

#include "nakku/utf8.h"
#include "scribbet/destinations.h"

namespace scribbet::detail {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

enum class Render { Plain, Quoted };

// Ties a JSON member name to the way its value is written in a record line.
struct Column {
  std::string_view key;
  Render render;
};

// The columns after date and time, in the order of the "#Fields:" line.
constexpr std::array<Column, 18> kColumns{{
    {"clientIp", Render::Plain},
    {"username", Render::Plain},
    {"serverIp", Render::Plain},
    {"serverPort", Render::Plain},
    {"method", Render::Plain},
    {"path", Render::Plain},
    {"queryString", Render::Plain},
    {"statusCode", Render::Plain},
    {"srvToCliBytes", Render::Plain},
    {"cliToSrvBytes", Render::Plain},
    {"latencyMillisec", Render::Plain},
    {"userAgent", Render::Quoted},
    {"nodeId", Render::Plain},
    {"sessionId", Render::Plain},
    {"protocol", Render::Plain},
    {"service", Render::Plain},
    {"latencyHuman", Render::Quoted},
    {"comment", Render::Quoted},
}};

// The names after date and time must match kColumns one for one and in order, because AppendRecord
// writes values by position only. A column added or moved in one place has to change in the other
// too.
constexpr std::string_view kFields =
    "#Fields: date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
    "cs-bytes time-taken cs(UserAgent) x-node x-session x-protocol x-sender x-latency-human x-comment";

struct Member {
  std::string key;
  std::string value;  // JSON strings unescaped, other values as their JSON text
  bool is_string = false;
};

struct ParsedEntry {
  std::string level;
  std::string message;
  std::vector<Member> members;  // line order, without time, level, caller, callerfunc, stack, message
};

// Takes an unsigned char so that UTF-8 bytes from 0x80 up count as large values and not as
// negative ones, which would pass the first test.
bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

ParsedEntry Parse(std::string_view line) {
  ParsedEntry e;
  ForEachMember(line, [&e](const std::string& key, std::string_view value) {
    // Only JSON strings start with a quote; numbers, booleans, objects and arrays keep their raw
    // text and are later shown without quotes.
    bool is_string = !value.empty() && value.front() == '"';
    if (key == "level") {
      e.level = Unquote(value);
    } else if (key == "message" || key == "msg" || key == "_msg") {
      // Any of the three keys carries the message; when several occur, the last one replaces the
      // others.
      e.message = Unquote(value);
    } else if (key != "time" && key != "caller" && key != "callerfunc" && key != "stack") {
      e.members.push_back({key, is_string ? Unquote(value) : std::string(value), is_string});
    }
  });
  return e;
}

// "YYYY-MM-DD HH:MM:SS" in UTC.
void AppendSeconds(std::string& out, TimePoint now) {
  // The text may already hold earlier output, so the cut is counted from the old end: 23
  // characters are added and the first 19 kept.
  size_t at = out.size();
  AppendLineTime(out, now, false);
  out.resize(at + 19);  // drop the milliseconds
}

void AppendComment(std::string& out, const ParsedEntry& e, TimePoint now) {
  std::string members;
  for (const Member& m : e.members) {
    members += W3cControlEscape(m.key);
    members += ':';
    if (m.is_string) members += '"';
    members += W3cControlEscape(m.value);
    if (m.is_string) members += '"';
    members += ' ';
  }
  out += "# ";
  AppendSeconds(out, now);
  out += ' ';
  out += e.level;
  // Every member adds at least a colon, so this is empty only when there are no members, and then
  // the braces are left out.
  if (!nakku::TrimAscii(members, " \t").empty()) {
    out += " {";
    out += members;
    out += '}';
  }
  out += " > ";
  out += W3cControlEscape(e.message);
  out += "\r\n";
}

// Writes one value per column, with "-" where the entry has no such member, so that positions stay
// in step with the header. Members that match no column do not appear.
void AppendRecord(std::string& out, const ParsedEntry& e, TimePoint now) {
  AppendSeconds(out, now);
  for (const Column& col : kColumns) {
    std::string_view value;
    for (const Member& m : e.members)
      if (m.key == col.key) value = m.value;  // the last member with the key wins
    out += ' ';
    out += col.render == Render::Plain ? W3cFieldOrDash(value) : W3cString(value);
  }
  out += "\r\n";
}

}  // namespace

std::string W3cControlEscape(std::string_view text) {
  bool clean = true;
  // Most texts need no change, so a first pass looks for control bytes before the output is built
  // piece by piece.
  for (char c : text) clean = clean && !IsControl(static_cast<unsigned char>(c));
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (IsControl(u)) {
      out += "\\x";
      out += kHexLower[u >> 4];
      out += kHexLower[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string W3cFieldOrDash(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                u == '_' || u == '.' || u == '~' || u == '/';
    if (keep) {
      out += static_cast<char>(u);
    } else if (u == ' ') {
      out += '+';
    } else {
      // A literal plus becomes %2B and so stays distinct from the plus that stands for a space.
      // UTF-8 is encoded byte by byte: C3 A9 gives %C3%A9.
      out += '%';
      out += kHexUpper[u >> 4];
      out += kHexUpper[u & 0xF];
    }
  }
  return out;
}

std::string W3cString(std::string_view text) {
  if (text.empty()) return "-";
  std::string out = "\"";
  for (char c : W3cControlEscape(text)) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string W3cHeader(std::string_view log_name, TimePoint now) {
  std::string out = "#";
  out += log_name;
  out += "\r\n#Version: 1.0\r\n#Date: ";
  AppendSeconds(out, now);
  out += "\r\n";
  out += kFields;
  out += "\r\n";
  return out;
}

void AppendW3cLine(std::string& out, std::string_view json_line, TimePoint now) {
  ParsedEntry e = Parse(json_line);
  if (!e.message.empty()) {
    AppendComment(out, e, now);
  } else {
    AppendRecord(out, e, now);
  }
}

// Reuses text_ as a buffer between calls, which relies on entries coming from one task at a time.
// Without a clock the system time is used.
base::Status W3cWriter::WriteEntry(Severity level, std::string_view line) {
  text_.clear();
  AppendW3cLine(text_, line, clock_ ? clock_() : std::chrono::system_clock::now());
  return out_->WriteEntry(level, text_);
}

}  // namespace scribbet::detail
