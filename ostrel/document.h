// A stored document: its body (a JSON object with an "_id" member) and its metadata.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nakku/json.h"
#include "ostrel/types.h"
#include "ostrel/value.h"

namespace ostrel {

class Document {
 public:
  virtual ~Document() = default;
  // Decodes the body into target.
  virtual base::Status Decode(nakku::Json& target) const = 0;
  // Decodes the extended metadata into target (an empty one fails).
  virtual base::Status DecodeExtended(nakku::Json& target) const = 0;
  // True when an expiry time is set and lies before now.
  virtual bool Expired() const = 0;
  // The stored form {"meta":...,"doc":...}; empty when it cannot be encoded.
  virtual std::string Export() const = 0;
  // The stored form, indented by two spaces; empty on failure.
  virtual std::string ExportPretty() const = 0;
  // The extended metadata as raw JSON (empty when none).
  virtual std::string ExtendedMetadata() const = 0;
  // The body's "_id": a string's content, the text of any other value, empty when absent.
  virtual std::string ID() const = 0;
  // The body.
  virtual const std::string& JSON() const = 0;
  // The body indented by two spaces; empty when it does not parse.
  virtual std::string JSONPretty() const = 0;
  virtual std::string JSONString() const = 0;
  // The body, cut to about n bytes with "..." when it is n bytes or longer.
  virtual std::string JSONStringOrEllipsis(int n) const = 0;
  // The body decoded into members; empty when it does not decode.
  virtual DocumentMap Map() const = 0;
  virtual DocumentMetadata Metadata() const = 0;
  // Sets the write time to now.
  virtual void ReTimestamp() = 0;
  virtual void ReplaceJSON(std::string body) = 0;
  virtual void ReplaceMetadata(DocumentMetadata meta) = 0;
  // Encodes value as the extended metadata.
  virtual base::Status SetExtended(const nakku::Json& value) = 0;
  // Sets the extended metadata, refusing text that is not JSON.
  virtual base::Status SetExtendedJSON(std::string_view raw) = 0;
};
using DocumentPtr = std::shared_ptr<Document>;

// Decodes a document's body into any record with a from_json.
template <class T>
base::Status DecodeDocument(const Document& doc, T& target) {
  return nakku::DecodeJSON(doc.JSON(), target);
}

}  // namespace ostrel
