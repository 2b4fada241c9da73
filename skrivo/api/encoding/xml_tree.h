// The object tree of an XML text for the script function ParseXML.
#pragma once

#include <string_view>

#include "base/error.h"
#include "skrivo/host/host_value.h"

namespace skrivo::api::encoding {

// The document as a record: per element "_attrs" (attribute texts, when it has attributes),
// "_text" (its own character data, trimmed, when not empty) and one key per child element name
// (a record for one child of that name, a list for several). Names lose their namespace prefix.
// Only the predefined entities and character references are decoded: a document type's
// entities are never expanded and nothing outside the text is read. Empty or blank text gives
// an empty record; a syntax error or a declared encoding other than UTF-8 fails.
[[nodiscard]] base::Result<HostValue> ParseXmlTree(std::string_view text);

}  // namespace skrivo::api::encoding
