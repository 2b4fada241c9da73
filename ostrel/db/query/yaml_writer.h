// A small YAML writer for the plan explanation: one block-style document of ordered mappings,
// sequences, texts, booleans and integers, with the quoting and line folding of common YAML
// writers (2-space indentation, sequences under a key not indented, 80-column lines).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::db::yaml {

struct Node;
using Mapping = std::vector<std::pair<std::string, Node>>;
using Sequence = std::vector<Node>;

struct Node {
  std::variant<std::string, bool, int64_t, std::shared_ptr<Mapping>, std::shared_ptr<Sequence>> v;

  Node(std::string s) : v(std::move(s)) {}
  Node(const char* s) : v(std::string(s)) {}
  Node(bool b) : v(b) {}
  Node(int64_t n) : v(n) {}
  Node(Mapping m) : v(std::make_shared<Mapping>(std::move(m))) {}
  Node(Sequence s) : v(std::make_shared<Sequence>(std::move(s))) {}
};

// The document text, ending with a line break.
[[nodiscard]] std::string Write(const Mapping& doc);

// Whether a plain text would read back as something other than that text (null, a boolean,
// a number, a date, ...), so it needs quotes.
[[nodiscard]] bool ResolvesToNonText(const std::string& s);

}  // namespace ostrel::db::yaml
