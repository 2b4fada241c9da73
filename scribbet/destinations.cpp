/*
 * Turns JSON log lines into console text and moves bytes to file descriptors. ConsoleWriter hands
 * a line to RenderConsoleText, which walks it with ForEachMember, decodes time, level and stack
 * with Unquote, and fills a buffer that goes out in one Write. ValueLength finds where each key
 * and value ends; it expects compact JSON and does not validate it. PairWriter forwards its calls
 * to two writers and reports the first failure.
 */
#include "scribbet/destinations.h"

#include <unistd.h>

#include <cerrno>
#include <functional>

namespace scribbet::detail {

base::Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // EINTR means a signal came before any byte was taken, so data is still whole and the same
      // bytes are tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status BorrowedFdWriter::Write(std::string_view data) {
  return WriteAllFd(fd_, data);
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDarkGray = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";

// Length of the JSON value starting at text[0] (string, number, literal, array or object).
size_t ValueLength(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = 0;
  if (text[0] == '"') {
    for (i = 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        // Steps over the escaped character, so the inner quote of "a\"b" does not end the string
        // and the length comes out as 6.
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  if (text[0] == '{' || text[0] == '[') {
    int depth = 0;
    bool in_string = false;
    for (i = 0; i < text.size(); ++i) {
      char c = text[i];
      // Brackets inside strings are text and must not change the depth: {"a":"}"} has length 9,
      // not 7.
      if (in_string) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"')
        in_string = true;
      else if (c == '{' || c == '[')
        ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}') ++i;
  // Numbers and literals end before ',' or '}', so 42,"k":1 gives 2. A ']' needs no check because
  // arrays are taken whole above.
  return i;
}

// Appends cp in one to four bytes. For example 0xE9 takes the two-byte branch and becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four hex digits at s[at]. On false, cp may hold a partial value, so callers use it
// only after true.
bool Hex4(std::string_view s, size_t at, uint32_t& cp) {
  if (at + 4 > s.size()) return false;
  cp = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    cp <<= 4;
    if (c >= '0' && c <= '9')
      cp |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      cp |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      cp |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

}  // namespace

std::string Unquote(std::string_view lit) {
  std::string out;
  if (lit.size() < 2 || lit.front() != '"') return std::string(lit);
  lit = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= lit.size()) {
      out += c;
      continue;
    }
    char e = lit[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        uint32_t cp = 0;
        // Without four hex digits the two characters are put back, and the loop copies what
        // follows as plain text.
        if (!Hex4(lit, i + 1, cp)) {
          out += "\\u";
          break;
        }
        i += 4;
        uint32_t lo = 0;
        if (cp >= 0xD800 && cp < 0xDC00 && lit.substr(i + 1, 2) == "\\u" && Hex4(lit, i + 3, lo) &&
            lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

void ForEachMember(std::string_view line,
                   const std::function<void(const std::string& key, std::string_view value)>& fn) {
  size_t i = line.find('{');
  if (i == std::string_view::npos) return;
  ++i;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ',' || line[i] == ' ')) ++i;
    // The walk ends silently at the closing '}' or at anything else that is not a quoted key;
    // members already passed to fn stand.
    if (i >= line.size() || line[i] != '"') break;
    size_t klen = ValueLength(line.substr(i));
    std::string key = Unquote(line.substr(i, klen));
    i += klen;
    if (i >= line.size() || line[i] != ':') break;
    ++i;
    size_t vlen = ValueLength(line.substr(i));
    fn(key, line.substr(i, vlen));
    i += vlen;
  }
}

namespace {

std::string_view LevelAbbrev(std::string_view word) {
  if (word == "trace") return "TRC";
  if (word == "debug") return "DBG";
  if (word == "info") return "INF";
  if (word == "warn") return "WRN";
  if (word == "error") return "ERR";
  return "???";
}

// "error" and unknown words share the last colour, bold red.
std::string_view LevelColor(std::string_view word) {
  if (word == "trace") return "\x1b[35m";
  if (word == "debug") return "\x1b[33m";
  if (word == "info") return "\x1b[32m";
  if (word == "warn") return "\x1b[31m";
  return "\x1b[1m\x1b[31m";
}

}  // namespace

void RenderConsoleText(std::string& out, std::string_view line, bool color) {
  std::string time, level;
  std::string members, stack;
  ForEachMember(line, [&](const std::string& key, std::string_view value) {
    // Only the first non-empty time and level go to the head of the line. A later member with the
    // same key is shown among the others, while a repeated stack replaces the earlier one.
    if (key == "time" && time.empty()) {
      time = Unquote(value);
    } else if (key == "level" && level.empty()) {
      level = Unquote(value);
    } else if (key == "stack") {
      stack = Unquote(value);
    } else {
      members += ' ';
      if (color) members += kCyan;
      members += key;
      members += '=';
      if (color) members += kReset;
      // The value stays undecoded JSON text, so a newline inside a string remains \n and cannot
      // split the console line.
      members.append(value);
    }
  });
  if (color) out += kDarkGray;
  out += time;
  if (color) out += kReset;
  out += ' ';
  if (color) out += LevelColor(level);
  out += LevelAbbrev(level);
  if (color) out += kReset;
  out += " >";
  out += members;
  out += " \n";
  if (!stack.empty()) {
    out += stack;
    if (stack.back() != '\n') out += '\n';
  }
}

base::Status ConsoleWriter::WriteEntry(Severity, std::string_view line) {
  // text_ is reused between lines to keep its capacity. No lock guards it, so calls on one writer
  // must not overlap.
  text_.clear();
  RenderConsoleText(text_, line, color_);
  return out_->Write(text_);
}

base::Status PairWriter::WriteEntry(Severity level, std::string_view line) {
  // Both calls run before either result is looked at. The first failure wins: b is returned only
  // when a is ok.
  auto a = first_->WriteEntry(level, line);
  auto b = second_->WriteEntry(level, line);
  return a ? b : a;
}

base::Status PairWriter::Sync() {
  auto a = first_->Sync();
  auto b = second_->Sync();
  return a ? b : a;
}

base::Status PairWriter::Close() {
  auto a = first_->Close();
  auto b = second_->Close();
  return a ? b : a;
}

void PairWriter::Interrupt() {
  first_->Interrupt();
  second_->Interrupt();
}

}  // namespace scribbet::detail
