// CSV reading and writing for the script functions ParseCSV and FormatCSV: RFC 4180 fields,
// quoted fields may hold separators, line breaks and doubled quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skrivo::api::encoding {

using CsvRow = std::vector<std::string>;

// Every record of text. CR LF line ends read as LF, empty lines are skipped, rows may differ in
// length. A quote inside an unquoted field, text after a closing quote, an unclosed quote or a
// separator that cannot delimit (quote, CR, LF, NUL, a non-ASCII byte) fails; the error names
// line and column.
[[nodiscard]] base::Result<std::vector<CsvRow>> ParseCsv(std::string_view text, char sep);

// The rows joined by sep, each ending in LF. A field is quoted when it holds the separator, a
// quote, CR or LF, begins with white space, or is exactly "\." (quotes doubled). False (and
// nothing written) when sep cannot delimit.
[[nodiscard]] bool AppendCsvRow(std::string& out, const CsvRow& row, char sep);

}  // namespace skrivo::api::encoding
