/*
 * Turns XML text into nested records for scripts. Blank text ends early as an empty record; other
 * text passes a character check, the pugixml parse and a check of the declared encoding, in that
 * order, and the first failure is returned. A recursive builder then walks the tree from the
 * document node down and gathers attributes, text and children. The parser leaves references
 * undecoded and the builder resolves them, so that is where an unknown entity is refused.
 */
#include "skrivo/api/encoding/xml_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "nakku/utf8.h"

namespace skrivo::api::encoding {
namespace {

size_t LineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 +
         static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n'));
}

base::Error SyntaxError(std::string_view text, size_t offset, std::string_view what) {
  return base::Error(fmt::format("XML syntax error on line {}: {}", LineAt(text, offset), what));
}

// The gaps leave out control characters other than tab, LF and CR, the surrogates D800 to DFFF,
// and FFFE and FFFF.
bool IsXmlChar(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Every character must be valid UTF-8 and allowed in XML.
base::Status CheckCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = nakku::DecodeRune(text, i, cp);
    if (n == 0) return base::Fail(SyntaxError(text, i, "invalid UTF-8"));
    if (!IsXmlChar(cp))
      return base::Fail(SyntaxError(text, i, fmt::format("illegal character code U+{:04X}", +cp)));
    i += n;
  }
  return base::Ok();
}

// One entity or character reference (without & and ;) as text; nullopt when it is neither a
// predefined entity nor a valid character.
std::optional<std::string> DecodeReference(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kPredefined = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
  if (auto it = kPredefined.find(name); it != kPredefined.end()) return std::string(it->second);
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  int base = 10;
  // The size test above guarantees one character after the #. A lower-case x selects hexadecimal:
  // #x42 leaves the digits 42 and gives B, while #65 is read as decimal and gives A.
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x') base = 16, digits.remove_prefix(1);
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  // Refuses #x without digits, numbers too large for cp, trailing characters as in #65z, and codes
  // that XML does not allow, such as #0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !IsXmlChar(cp))
    return std::nullopt;
  std::string out;
  nakku::AppendRune(out, cp);
  return out;
}

// Character data with its references decoded.
base::Result<std::string> DecodeText(std::string_view raw, std::string_view doc) {
  // Decodes in one pass and does not look at its own output again, so &amp;lt; becomes the text
  // &lt; and not a < sign.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    const size_t semi = raw.find(';', i);
    const size_t offset = static_cast<size_t>(raw.data() - doc.data()) + i;
    if (semi == std::string_view::npos)
      return base::Fail(SyntaxError(doc, offset, "invalid character entity (no semicolon)"));
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    auto decoded = DecodeReference(name);
    if (!decoded)
      return base::Fail(SyntaxError(doc, offset, fmt::format("invalid character entity &{};", name)));
    out += *decoded;
    // Continues at the semicolon, which the loop's increment then steps over.
    i = semi;
  }
  return out;
}

// Cuts at the first colon: ns:entry becomes entry. A name that starts with its colon, or whose
// first colon is its last character, stays whole, so the result is not empty for such names.
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  return name.substr(colon + 1);
}

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view doc) : doc_(doc) {}

  // Called first for the document node, which has no attributes, so the top-level elements become
  // keys of the outermost record. A failure at any depth ends the whole walk.
  base::Result<HostValue> Node(const pugi::xml_node& node) {
    HostRecord attrs;
    for (const pugi::xml_attribute& a : node.attributes()) {
      std::string_view raw = a.value();
      // Checked on the raw value, before decoding, because &lt; is the allowed way to write this
      // character.
      if (raw.find('<') != std::string_view::npos)
        return base::Fail(SyntaxError(doc_, static_cast<size_t>(raw.data() - doc_.data()),
                                      "unescaped < inside quoted string"));
      ASSIGN_OR_RETURN(std::string value, DecodeText(raw, doc_));
      // With prefixes dropped, a:x and b:x share the key x; the later value wins and the first
      // one's position is kept.
      SetField(attrs, LocalName(a.name()), HostValue(std::move(value)));
    }
    std::string text;
    // The map sorts by name, so order remembers where each name first appeared and fixes the order
    // of the fields.
    std::vector<std::string> order;
    std::map<std::string, HostList, std::less<>> children;
    for (const pugi::xml_node& child : node.children()) {
      switch (child.type()) {
        case pugi::node_pcdata: {
          ASSIGN_OR_RETURN(std::string piece, DecodeText(child.value(), doc_));
          text += piece;
          break;
        }
        case pugi::node_cdata:
          // CDATA is literal, so an &lt; in it stays as written.
          text += child.value();
          break;
        case pugi::node_element: {
          ASSIGN_OR_RETURN(HostValue sub, Node(child));
          std::string name(LocalName(child.name()));
          auto [it, added] = children.try_emplace(name);
          if (added) order.push_back(name);
          it->second.push_back(std::move(sub));
          break;
        }
        default:
          break;  // comments, processing instructions, declarations
      }
    }
    HostRecord out;
    if (!attrs.empty()) out.push_back({"_attrs", HostValue(std::move(attrs))});
    // Trimmed after all pieces are joined, so blanks between child elements survive just when real
    // text stands on both sides.
    if (std::string_view trimmed = nakku::TrimSpace(text); !trimmed.empty())
      out.push_back({"_text", HostValue(trimmed)});
    for (const std::string& name : order) {
      HostList& list = children[name];
      // A name seen once holds the record itself; one seen twice or more holds a list.
      out.push_back({name, list.size() == 1 ? list.front() : HostValue(std::move(list))});
    }
    return HostValue(std::move(out));
  }

 private:
  static void SetField(HostRecord& rec, std::string_view key, HostValue value) {
    for (HostField& f : rec) {
      if (f.key == key) {
        f.value = std::move(value);
        return;
      }
    }
    rec.push_back({std::string(key), std::move(value)});
  }

  std::string_view doc_;
};

// Only UTF-8 is read; a declaration naming another encoding is refused.
base::Status CheckDeclaredEncoding(const pugi::xml_document& doc) {
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() != pugi::node_declaration) continue;
    std::string_view enc = node.attribute("encoding").value();
    std::string lower(enc);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // No declaration, or one without an encoding, counts as UTF-8, and the lower-cased copy lets
    // UTF-8 match in any letter case.
    if (!enc.empty() && lower != "utf-8")
      return base::Fail(
          base::Error(fmt::format("xml: encoding \"{}\" declared but only UTF-8 is supported", enc)));
  }
  return base::Ok();
}

}  // namespace

base::Result<HostValue> ParseXmlTree(std::string_view text) {
  if (nakku::TrimSpace(text).empty()) return HostValue(HostRecord{});
  RETURN_IF_ERROR(CheckCharacters(text));
  pugi::xml_document doc;
  // No escapes: references are decoded here, so that an unknown entity is an error instead of
  // text, and nothing a document type declares is ever expanded.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata |
                                pugi::parse_declaration | pugi::parse_fragment;
  // The fragment option admits text and several elements at the top level, and blank text nodes
  // are kept so that Node can decide on trimming. Naming the encoding stops pugixml from guessing
  // one.
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) return base::Fail(SyntaxError(text, static_cast<size_t>(parsed.offset), parsed.description()));
  RETURN_IF_ERROR(CheckDeclaredEncoding(doc));
  return TreeBuilder(text).Node(doc);
}

}  // namespace skrivo::api::encoding
