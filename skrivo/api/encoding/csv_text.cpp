/*
 * Parses CSV text into rows and writes rows back as CSV. ParseCsv checks the separator and runs a
 * Reader, a single forward cursor: ReadAll skips empty lines, ReadRecord gathers the fields of a
 * record, and ReadPlain or ReadQuoted takes each field according to its first character. The field
 * readers stop exactly at a separator or record end, which ReadRecord relies on to decide what
 * follows. The first error ends the parse and no rows are returned.
 */
#include "skrivo/api/encoding/csv_text.h"

#include <fmt/format.h>

#include "nakku/utf8.h"

namespace skrivo::api::encoding {
namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

bool ValidSeparator(char sep) {
  const auto c = static_cast<unsigned char>(sep);
  // The unsigned cast matters: where char is signed, a byte of 0x80 or more would be negative and
  // pass the last test.
  return c != 0 && c != '"' && c != '\r' && c != '\n' && c < 0x80;
}

// A cursor over the text that knows its line and the start of that line.
class Reader {
 public:
  Reader(std::string_view text, char sep) : text_(text), sep_(sep) {}

  base::Result<std::vector<CsvRow>> ReadAll() {
    std::vector<CsvRow> rows;
    while (pos_ < text_.size()) {
      if (SkipLineEnd()) continue;  // an empty line
      // A single CR left at the end is not a record. Without this test it would add a row holding
      // one empty field.
      if (text_.substr(pos_) == "\r") break;
      auto row = ReadRecord();
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  }

 private:
  // Steps over one line end at pos_ (LF, CR LF, or a lone CR that ends the text).
  bool SkipLineEnd() {
    if (pos_ < text_.size() && text_[pos_] == '\n') {
      NewLine(pos_ + 1);
      return true;
    }
    if (text_.substr(pos_, 2) == "\r\n") {
      NewLine(pos_ + 2);
      return true;
    }
    return false;
  }
  bool AtRecordEnd() const {
    std::string_view rest = text_.substr(pos_);
    // A CR counts as a line end only before LF or as the last character. In the middle of a field,
    // as in a\rb, it is ordinary data.
    return rest.empty() || rest[0] == '\n' || rest.starts_with("\r\n") || rest == "\r";
  }
  void NewLine(size_t next) {
    pos_ = next;
    ++line_;
    line_start_ = next;
  }
  base::Error Fail(std::string_view what, size_t at) const {
    const size_t column = at - line_start_ + 1;
    if (record_line_ != line_)
      return base::Error(fmt::format("record on line {}; parse error on line {}, column {}: {}", record_line_,
                                     line_, column, what));
    return base::Error(fmt::format("parse error on line {}, column {}: {}", line_, column, what));
  }

  base::Result<CsvRow> ReadRecord() {
    record_line_ = line_;
    CsvRow row;
    while (true) {
      auto field = pos_ < text_.size() && text_[pos_] == '"' ? ReadQuoted() : ReadPlain();
      if (!field) return std::unexpected(field.error());
      row.push_back(std::move(*field));
      if (pos_ < text_.size() && text_[pos_] == sep_) {
        // Looping after a separator reads one more field even at the end of the text, so "a,"
        // gives two fields, the second empty.
        ++pos_;
        continue;
      }
      if (!SkipLineEnd()) pos_ = text_.size();  // the end of the text, or a final lone CR
      return row;
    }
  }

  base::Result<std::string> ReadPlain() {
    const size_t start = pos_;
    while (!AtRecordEnd() && text_[pos_] != sep_) {
      if (text_[pos_] == '"') return std::unexpected(Fail(kBareQuote, pos_));
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  base::Result<std::string> ReadQuoted() {
    std::string field;
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          field.push_back('"');
          pos_ += 2;
          continue;
        }
        ++pos_;
        // AtRecordEnd must be tested first, because it covers the end of the text, where
        // text_[pos_] would be out of range.
        if (AtRecordEnd() || text_[pos_] == sep_) return field;
        return std::unexpected(Fail(kQuote, pos_));
      }
      if (c == '\n' || text_.substr(pos_, 2) == "\r\n") {
        field.push_back('\n');
        // Goes through SkipLineEnd so that line_ and line_start_ stay right for errors after a
        // line break inside quotes.
        SkipLineEnd();
        continue;
      }
      field.push_back(c);
      ++pos_;
    }
    return std::unexpected(Fail(kQuote, pos_));
  }

  std::string_view text_;
  char sep_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  size_t record_line_ = 1;
};

bool StartsWithSpace(std::string_view field) {
  char32_t cp = 0;
  return nakku::DecodeRune(field, 0, cp) > 0 && nakku::IsUnicodeSpace(cp);
}

bool NeedsQuotes(std::string_view field, char sep) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(std::string{sep, '"', '\r', '\n'}) != std::string_view::npos) return true;
  return StartsWithSpace(field);
}

}  // namespace

base::Result<std::vector<CsvRow>> ParseCsv(std::string_view text, char sep) {
  if (!ValidSeparator(sep)) return base::Fail(base::Error("csv: invalid field or comment delimiter"));
  return Reader(text, sep).ReadAll();
}

bool AppendCsvRow(std::string& out, const CsvRow& row, char sep) {
  // Checked before anything is appended, so a refused separator leaves out unchanged.
  if (!ValidSeparator(sep)) return false;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out.push_back(sep);
    const std::string& field = row[i];
    if (!NeedsQuotes(field, sep)) {
      out += field;
      continue;
    }
    // Inner quotes are doubled, which ReadQuoted undoes: say "hi" is written as "say ""hi""".
    out.push_back('"');
    for (char c : field) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
  return true;
}

}  // namespace skrivo::api::encoding
