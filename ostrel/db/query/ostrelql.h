// OstrelQL, the text form of a query: a chain of method calls such as
// where(age >= 18).and(name startsWith "A").sortBy(age desc).limit(20). Reading a text resets a
// builder and replays the calls on it; writing turns a builder's state back into such a text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/db/query/query_builder.h"

namespace ostrel::db::query {

// Resets the builder and applies the text's calls in order. A parse error stops at once (the
// calls before it stay applied); a builder failure on the way is returned at the end.
[[nodiscard]] base::Status importOstrelQL(queryBuilderEx& b, std::string_view text);

// The builder's conditions and options as text: one line, or one call per line when pretty.
// Never fails; the text of a query the language cannot express may not read back.
[[nodiscard]] std::string exportOstrelQL(queryBuilderEx& b, bool pretty);

// The calls of a text, split at dots outside quotes and parentheses, trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> tokenizeOstrelQL(std::string_view text);

// Every run of white space as one blank, without leading or trailing white space.
[[nodiscard]] std::string normalizeWhitespace(std::string_view text);

// A value as the language reads it: quoted text, true, false, null, an integer, a float, or
// else the bare text itself.
[[nodiscard]] Value parseValue(std::string_view text);

}  // namespace ostrel::db::query
