// The web console's built files, embedded in the program. Served when the configuration folder
// has no "ui" folder of its own.
#pragma once

#include <span>
#include <string_view>

namespace ui {

struct EmbeddedFile {
  std::string_view name;  // relative to the console's root, "/"-separated ("index.html")
  std::string_view data;
};

// Every file below ui/dist, sorted by name.
std::span<const EmbeddedFile> Files();

}  // namespace ui
