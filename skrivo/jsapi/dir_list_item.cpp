/*
 * Builds DirListItem records and writes them as JSON; the overloads of each kind share one body,
 * so their results agree.
 */
#include "skrivo/jsapi/dir_list_item.h"

#include <nlohmann/json.hpp>

#include "base/time_text.h"

namespace skrivo::jsapi {
namespace {

// A template because json and ordered_json are different types. The order of assignments is the
// key order that ordered_json keeps; json sorts its keys by name.
template <typename J>
void ToJson(J& j, const DirListItem& item) {
  j = J::object();
  j["Name"] = item.Name;
  j["Type"] = item.Type;
  j["Size"] = item.Size;
  j["TimeStamp"] = base::FormatRFC3339(item.TimeStamp);
}

}  // namespace

DirListItem FileInfoToDirListItem(std::string_view name, int64_t size, std::chrono::system_clock::time_point mod_time,
                                  bool is_dir) {
  return DirListItem{std::string(name), is_dir ? "DIR" : "FILE", size, mod_time};
}

DirListItem FileInfoToDirListItem(const kavel::FileInfo& info) {
  return FileInfoToDirListItem(info.Name(), info.Size(), info.ModTime(), info.IsDir());
}

void to_json(nlohmann::json& j, const DirListItem& item) { ToJson(j, item); }
void to_json(nlohmann::ordered_json& j, const DirListItem& item) { ToJson(j, item); }

}  // namespace skrivo::jsapi
