/*
 * Turns a tree of mappings, sequences and scalars into block-style YAML text. Mapping, value_ and
 * sequence call one another down the tree and hand the leaves to scalar, where text picks the
 * plainest style that still reads back as the same string. Everything is appended to one buffer,
 * and line breaks and folding are decided by looking at its tail, so output has to be produced
 * strictly in document order.
 */
#include "ostrel/db/query/yaml_writer.h"

#include <fmt/format.h>

#include <array>
#include <regex>
#include <string_view>

namespace ostrel::db::yaml {
namespace {

// A threshold, not a hard limit: folding starts at the first suitable blank after more than 80
// bytes, so lines run past it.
constexpr size_t kWidth = 80;
constexpr int kIndent = 2;

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto w : set) {
    if (s == w) return true;
  }
  return false;
}

// Underscores are dropped before matching because older YAML allows them as digit separators:
// 1_000 is tested as 1000 and counts as a number.
bool IsNumberLike(const std::string& s) {
  static const std::regex kInt("[-+]?(0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+|[0-9]+)");
  static const std::regex kFloat(R"([-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?)");
  static const std::regex kSpecial("[-+](inf|infinity|nan)", std::regex::icase);
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  return std::regex_match(plain, kInt) || std::regex_match(plain, kFloat) ||
         std::regex_match(plain, kSpecial);
}

bool IsTimestamp(const std::string& s) {
  static const std::regex kDate(R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2})");
  static const std::regex kZoned(
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt][0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\.[0-9]+)?(Z|[-+][0-9]{2}:[0-9]{2}))");
  static const std::regex kLocal(
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2} [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\.[0-9]+)?)");
  return std::regex_match(s, kDate) || std::regex_match(s, kZoned) || std::regex_match(s, kLocal);
}

// Older YAML reads colon-separated digits as base 60, so 12:30 would come back as 750. 1:75 does
// not match, since each later part must stay below 60.
bool IsBase60(const std::string& s) {
  static const std::regex kBase60(R"([-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  return std::regex_match(s, kBase60);
}

// Bytes from 0x80 up pass, which lets UTF-8 sequences through unescaped. A tab does not, so text
// holding one ends up double-quoted.
bool IsPrintable(unsigned char c) {
  return c == '\n' || (c >= 0x20 && c != 0x7F);
}

// Whether the text can stand plain in block context.
bool PlainAllowed(std::string_view s) {
  if (s.empty()) return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  // The end of the text counts as blank, so "a:" and a lone "-" are refused just like "a: b" and
  // "- x".
  auto blankAt = [&](size_t i) { return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n'; };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!IsPrintable(static_cast<unsigned char>(c)) || c == '\n') return false;
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) return false;
      if ((c == '?' || c == ':' || c == '-') && blankAt(1)) return false;
    } else {
      // A colon starts a value and a hash starts a comment only next to a blank: "a:b" and "a#b"
      // stay plain, "a: b" and "a #b" do not.
      if (c == ':' && blankAt(i + 1)) return false;
      if (c == '#' && blankAt(i - 1)) return false;
    }
  }
  return true;
}

// Single quotes offer no escapes apart from the doubled quote, so bytes that need one are turned
// away here.
bool SingleQuotedAllowed(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsPrintable(c) || c == '\n') return false;
  }
  return true;
}

class writer {
 public:
  // With firstInline set, the first key continues the line where sequence has just written "- ";
  // later keys are padded to the same column, two past the dash.
  void Mapping(const yaml::Mapping& m, int indent, bool firstInline) {
    for (size_t i = 0; i < m.size(); ++i) {
      if (i > 0 || !firstInline) pad(indent);
      const auto& [key, value] = m[i];
      out_ += key;
      out_ += ':';
      value_(value, indent);
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void value_(const Node& n, int indent) {
    if (const auto* m = std::get_if<std::shared_ptr<yaml::Mapping>>(&n.v)) {
      // An empty collection needs the flow form, because a key followed by no lines would read
      // back as null.
      if ((*m)->empty()) {
        out_ += " {}\n";
        return;
      }
      out_ += '\n';
      Mapping(**m, indent + kIndent, false);
    } else if (const auto* s = std::get_if<std::shared_ptr<Sequence>>(&n.v)) {
      if ((*s)->empty()) {
        out_ += " []\n";
        return;
      }
      out_ += '\n';
      // Under a mapping key the dashes stay in the key's own column, which YAML permits, so no
      // indent is added.
      sequence(**s, indent);
    } else {
      out_ += ' ';
      scalar(n, indent + kIndent);
      out_ += '\n';
    }
  }

  void sequence(const Sequence& s, int indent) {
    for (const auto& item : s) {
      pad(indent);
      out_ += '-';
      if (const auto* m = std::get_if<std::shared_ptr<yaml::Mapping>>(&item.v); m && !(*m)->empty()) {
        out_ += ' ';
        Mapping(**m, indent + kIndent, true);
      } else {
        value_(item, indent);
      }
    }
  }

  void scalar(const Node& n, int indent) {
    if (const auto* b = std::get_if<bool>(&n.v)) {
      out_ += *b ? "true" : "false";
    } else if (const auto* i = std::get_if<int64_t>(&n.v)) {
      out_ += std::to_string(*i);
    } else if (const auto* s = std::get_if<std::string>(&n.v)) {
      text(*s, indent);
    }
  }

  // The order of the tests matters. Text that a reader would take for another type, such as true
  // or 12, must be quoted before the plain test can accept it, and the empty string is caught
  // there too.
  void text(const std::string& s, int indent) {
    if (s.find('\n') != std::string::npos) {
      literal(s, indent);
    } else if (ResolvesToNonText(s)) {
      doubleQuoted(s, indent);
    } else if (PlainAllowed(s)) {
      folded(s, indent, 0, [](size_t, size_t) { return true; });
    } else if (SingleQuotedAllowed(s)) {
      out_ += '\'';
      // Blanks next to either quote are never used for a break; plain text needs no such guard, as
      // PlainAllowed refuses blanks at its ends.
      folded(s, indent, '\'', [&](size_t i, size_t n) { return i > 0 && i + 1 < n; });
      out_ += '\'';
    } else {
      doubleQuoted(s, indent);
    }
  }

  // Writes s, breaking the line at a single blank once the line is past the width; quote is
  // the quote character to double inside (0 for none).
  template <typename BreakOK>
  void folded(const std::string& s, int indent, char quote, BreakOK ok) {
    bool spaces = false;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == ' ') {
        const bool nextSpace = i + 1 < s.size() && s[i + 1] == ' ';
        // The break replaces the blank, and a reader folds it back into one space. Inside a run of
        // blanks that would lose the rest, so both neighbours must be non-blank.
        if (!spaces && column() > kWidth && !nextSpace && ok(i, s.size())) {
          pad(indent);
        } else {
          out_ += c;
        }
        spaces = true;
        continue;
      }
      spaces = false;
      if (quote != 0 && c == quote) out_ += c;
      out_ += c;
    }
  }

  void doubleQuoted(const std::string& s, int indent) {
    out_ += '"';
    bool spaces = false;
    for (size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == ' ') {
        if (!spaces && column() > kWidth && i != 0 && i + 1 != s.size()) {
          pad(indent);
          // A reader strips leading blanks from a continuation line. The backslash escapes the
          // next blank, so two blanks become a break plus an escaped space and both survive.
          if (s[i + 1] == ' ') out_ += '\\';
        } else {
          out_ += ' ';
        }
        spaces = true;
        continue;
      }
      spaces = false;
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c == '\t') {
        out_ += "\\t";
      } else if (c == '\n') {
        out_ += "\\n";
      } else if (!IsPrintable(c)) {
        out_ += fmt::format("\\x{:02X}", c);
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }

  void literal(const std::string& s, int indent) {
    out_ += '|';
    // A reader normally infers the indent from the first non-empty line, which leading blanks
    // would distort, so it is stated explicitly.
    if (s.front() == ' ' || s.front() == '\n') out_ += std::to_string(kIndent);
    std::string body = s;
    // The mark after the bar records the trailing newlines: "a\nb" gets "-", "a\nb\n" gets none,
    // and "a\n\n" gets "+" to keep the extra one. The final newline is dropped from body because
    // value_ writes it.
    if (body.back() != '\n') {
      out_ += '-';
    } else {
      body.pop_back();
      if (!body.empty() && body.back() == '\n') out_ += '+';
    }
    size_t start = 0;
    while (true) {
      size_t end = body.find('\n', start);
      std::string_view line =
          std::string_view(body).substr(start, end == std::string::npos ? end : end - start);
      out_ += '\n';
      // Empty lines get no indent, which avoids trailing blanks.
      if (!line.empty()) {
        out_.append(static_cast<size_t>(indent), ' ');
        out_ += line;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // Counts bytes since the last newline, not characters, so lines with multi-byte text fold
  // earlier.
  size_t column() const {
    size_t nl = out_.rfind('\n');
    return nl == std::string::npos ? out_.size() : out_.size() - nl - 1;
  }

  void pad(int indent) {
    // Ends the line only if one is open, so the same call serves after a finished line and in the
    // middle of a folded scalar.
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    out_.append(static_cast<size_t>(indent), ' ');
  }

  std::string out_;
};

}  // namespace

bool ResolvesToNonText(const std::string& s) {
  if (IsOneOf(s, {"",      "~",     "null",  "Null",  "NULL", "true", "True",  "TRUE",
                  "false", "False", "FALSE", ".inf",  ".Inf", ".INF", "+.inf", "+.Inf",
                  "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN",  "<<"})) {
    return true;
  }
  // The booleans of older YAML, which many readers still take as such.
  if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off",
                  "OFF"})) {
    return true;
  }
  if (IsBase60(s)) return true;
  // The empty string has already returned above, so front() is valid. The first character then
  // spares ordinary words the number and date patterns.
  const char first = s.front();
  if (first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9')) {
    if (IsNumberLike(s)) return true;
    if (first >= '0' && first <= '9' && IsTimestamp(s)) return true;
  }
  return false;
}

std::string Write(const Mapping& doc) {
  // Mapping would write nothing for an empty document, and empty text reads as null.
  if (doc.empty()) return "{}\n";
  writer w;
  w.Mapping(doc, 0, false);
  return w.Take();
}

}  // namespace ostrel::db::yaml
