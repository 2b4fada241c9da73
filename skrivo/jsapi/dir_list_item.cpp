#include "skrivo/jsapi/dir_list_item.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace skrivo::jsapi {
namespace {

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

template <typename J>
void ToJson(J& j, const DirListItem& item) {
  j = J::object();
  j["Name"] = item.Name;
  j["Type"] = item.Type;
  j["Size"] = item.Size;
  j["TimeStamp"] = Rfc3339(item.TimeStamp);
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
