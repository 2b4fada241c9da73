// DirListItem: the one record in which scripts receive the description of a file or
// directory, from local listings, virtual file systems and remote clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kavel/kavel/file_info.h"

namespace skrivo::jsapi {

struct DirListItem {
  std::string Name;
  std::string Type;  // "DIR" or "FILE"
  int64_t Size = 0;
  std::chrono::system_clock::time_point TimeStamp{};
};

DirListItem FileInfoToDirListItem(const kavel::FileInfo& info);
// The same from the parts of a platform's file information.
DirListItem FileInfoToDirListItem(std::string_view name, int64_t size, std::chrono::system_clock::time_point mod_time,
                                  bool is_dir);

// Keys "Name", "Type", "Size", "TimeStamp" (RFC 3339 with nanoseconds, UTC).
void to_json(nlohmann::json& j, const DirListItem& item);
void to_json(nlohmann::ordered_json& j, const DirListItem& item);

}  // namespace skrivo::jsapi
