// Folder listings of FTP servers: machine-readable MLSD lines, and the classic LIST forms of
// Unix-style and Windows-style servers. Times are read as UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skrivo::clients::ftps {

enum class EntryKind { kFile, kFolder, kLink };

struct ListEntry {
  std::string name;
  EntryKind kind = EntryKind::kFile;
  int64_t size = 0;
  std::chrono::system_clock::time_point time{};
};

// One MLSD line ("type=file;size=3;modify=20240102030405; name"); nullopt for the folder's own
// and parent entries (cdir, pdir) and for lines that do not parse.
std::optional<ListEntry> ParseMlsdLine(std::string_view line);

// One LIST line of either style; now decides the year of Unix lines that show a time instead.
// nullopt for "total" lines and lines that do not parse.
std::optional<ListEntry> ParseListLine(std::string_view line, std::chrono::system_clock::time_point now);

}  // namespace skrivo::clients::ftps
