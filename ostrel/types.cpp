/*
 * Gives enumeration values their fixed names; the return after each switch serves numbers that
 * match no enumerator, such as one cast from an integer.
 */
#include "ostrel/types.h"

namespace ostrel {

std::string_view String(CountMode m) {
  switch (m) {
    case CountMode::Estimated:
      return "estimated";
    case CountMode::Fast:
      return "fast";
    case CountMode::Exact:
      return "exact";
  }
  return "unknown";
}

std::string_view String(IndexType t) {
  switch (t) {
    case IndexType::General:
      return "general";
    case IndexType::Unique:
      return "unique";
    case IndexType::Text:
      return "text";
  }
  return "unknown";
}

}  // namespace ostrel
