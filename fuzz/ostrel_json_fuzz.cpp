// The database's JSON: dynamic values (documents, condition values) and its stored records.
// Whatever decodes must encode, read back to the same value and write the same text again; the
// value writer and the system's JSON writer agree on that text.
#include <string>

#include "fuzz/fuzz_check.h"
#include "nakku/json.h"
#include "ostrel/records_json.h"
#include "ostrel/value_json.h"

using movrit_fuzz::Check;

namespace {

void CheckValue(std::string_view text) {
  auto v = ostrel::DecodeValueJSON(text);
  auto m = ostrel::DecodeMapJSON(text);
  Check(m.has_value() == (v.has_value() && v->is<ostrel::Map>()), "DecodeMapJSON disagrees with DecodeValueJSON");
  if (!v) return;
  auto enc = ostrel::EncodeValueJSON(*v);
  Check(enc.has_value(), "decoded value does not encode: {}", enc ? "" : enc.error().message());
  auto again = ostrel::DecodeValueJSON(*enc);
  Check(again.has_value(), "own text does not decode: {}", *enc);
  Check(*again == *v, "value changed on the way through its text: {}", *enc);
  auto enc2 = ostrel::EncodeValueJSON(*again);
  Check(enc2 && *enc2 == *enc, "text is not a fixed point: {}", *enc);

  // One JSON form: the system's writer gives the same text for the same value.
  auto via_json = nakku::EncodeJSON(ostrel::ValueToJson(*v));
  Check(via_json && *via_json == *enc, "writers disagree: {} and {}", *enc,
        via_json ? *via_json : via_json.error().message());
  auto back = ostrel::EncodeValueJSON(ostrel::ValueFromJson(ostrel::ValueToJson(*v)));
  Check(back && *back == *enc, "conversion through the system's JSON value changed {}", *enc);
}

// A record read from JSON writes a text that reads back to a record writing the same text.
template <class Record>
void CheckRecord(const nakku::Json& j, const char* name) {
  Record r;
  try {
    r = j.get<Record>();
  } catch (...) {
    return;  // a member of the wrong type: declined, as the JSON library declines it
  }
  auto text = nakku::EncodeJSON(r);
  if (!text) return;  // e.g. DocumentMetadata whose "ext" is not JSON text
  Record r2;
  auto st = nakku::DecodeJSON(*text, r2);
  Check(st.has_value(), "{}: own text does not decode: {} ({})", name, *text, st ? "" : st.error().message());
  auto text2 = nakku::EncodeJSON(r2);
  Check(text2 && *text2 == *text, "{}: text is not a fixed point: {} then {}", name, *text,
        text2 ? *text2 : text2.error().message());
}

void CheckRecords(std::string_view text) {
  auto j = nakku::DecodeJSON(text);
  if (!j) return;
  CheckRecord<ostrel::DatabaseMeta>(*j, "DatabaseMeta");
  CheckRecord<ostrel::CollectionMeta>(*j, "CollectionMeta");
  CheckRecord<ostrel::CollectionInfo>(*j, "CollectionInfo");
  CheckRecord<ostrel::DocumentMetadata>(*j, "DocumentMetadata");
  CheckRecord<ostrel::IndexDescription>(*j, "IndexDescription");
  CheckRecord<ostrel::IndexMeta>(*j, "IndexMeta");
  CheckRecord<ostrel::SortField>(*j, "SortField");
  CheckRecord<ostrel::ExportedCursor>(*j, "ExportedCursor");
  CheckRecord<ostrel::CountBoundedResult>(*j, "CountBoundedResult");
  CheckRecord<ostrel::EngineStats>(*j, "EngineStats");
  CheckRecord<ostrel::SweepStats>(*j, "SweepStats");
  CheckRecord<ostrel::QueryPlanSummary>(*j, "QueryPlanSummary");
  CheckRecord<ostrel::FinderStats>(*j, "FinderStats");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = movrit_fuzz::Text(data, size);
  CheckValue(text);
  CheckRecords(text);
  return 0;
}
