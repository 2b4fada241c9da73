// The query's JSON form (ImportJSON/ExportJSON of the query builder). What a builder holds after
// an import exports; that export imports into a fresh builder and exports to the same text. A
// document refused before any condition is read leaves the builder as it was.
#include <string>

#include "fuzz/fuzz_check.h"
#include "ostrel/db/query/query_builder.h"
#include "ostrel/value_json.h"

using movrit_fuzz::Check;

namespace {

// Whether a condition list holds a leaf without an operator: a leaf imported with an empty one
// ("operator":"" or null) exports without the member, as every empty member is left out, and
// that export is then refused for the missing operator.
bool HasLeafWithoutOperator(const ostrel::Value& conditions) {
  const auto* list = conditions.get_if<ostrel::List>();
  if (!list) return false;
  for (const auto& item : *list) {
    const auto* m = item.get_if<ostrel::Map>();
    if (!m) continue;
    if (auto it = m->find("conditions"); it != m->end()) {
      if (HasLeafWithoutOperator(it->second)) return true;
    } else if (!m->contains("operator")) {
      return true;
    }
  }
  return false;
}

bool ExportHasLeafWithoutOperator(const std::string& exported) {
  auto doc = ostrel::DecodeMapJSON(exported);
  if (!doc) return false;
  auto group = doc->find("group");
  if (group == doc->end() || !group->second.is<ostrel::Map>()) return false;
  const auto& g = *group->second.get_if<ostrel::Map>();
  auto conditions = g.find("conditions");
  return conditions != g.end() && HasLeafWithoutOperator(conditions->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = movrit_fuzz::Text(data, size);

  ostrel::db::query::queryBuilderEx q;
  q.Where("kept", "==", {ostrel::Value(int64_t{1})}).Limit(3);
  auto before = q.ExportJSON();
  Check(before.has_value(), "the starting query does not export");

  const auto imported = q.ImportJSON(text);
  if (!imported && imported.error().message().starts_with("failed to deserialize query")) {
    auto after = q.ExportJSON();
    Check(after && *after == *before, "a refused document changed the query: {}", after ? *after : "");
    return 0;
  }
  // Whole, or cut short by a bad condition (the conditions before it stay): what the builder
  // holds exports and comes back the same.
  auto exported = q.ExportJSON();
  if (!exported) return 0;  // an imported value with no JSON text fails here, with an error
  ostrel::db::query::queryBuilderEx fresh;
  auto st = fresh.ImportJSON(*exported);
  if (!st && ExportHasLeafWithoutOperator(*exported)) return 0;
  Check(st.has_value(), "own export does not import: {} ({})", *exported, st ? "" : st.error().message());
  auto again = fresh.ExportJSON();
  Check(again && *again == *exported, "export is not a fixed point: {} then {}", *exported,
        again ? *again : again.error().message());
  if (!imported) return 0;
  Check(fresh.skip() == q.skip() && fresh.limit() == q.limit() && fresh.usingIndex() == q.usingIndex() &&
            fresh.failOnTruncation() == q.failOnTruncation() && fresh.resumeAfter() == q.resumeAfter() &&
            fresh.sortFields().size() == q.sortFields().size(),
        "options changed on the way through {}", *exported);
  return 0;
}
