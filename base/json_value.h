// The system's one writer of a dynamic JSON value (nlohmann's ordered_json), with the string
// and number forms of base/json_text.h.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

struct JSONOptions {
  // <, > and & as \u003c, \u003e, \u0026 and U+2028/U+2029 escaped, as stored records and REST
  // bodies have them; log lines keep them as they are.
  bool escape_html = true;
  // NaN and the infinities written as the strings "NaN", "+Inf" and "-Inf" and a discarded
  // value as null, instead of failing.
  bool lenient = false;
  // Binary values as standard base64 strings (the stored form), otherwise as their bytes.
  bool binary_as_base64 = true;
};

// Appends the text of v: members in their order, no white space. Fails, leaving out partly
// written, with "json: unsupported value: NaN" (or "+Inf", "-Inf", "discarded") unless lenient.
Status AppendJSONValue(std::string& out, const nlohmann::ordered_json& v, const JSONOptions& options = {});

}  // namespace base
