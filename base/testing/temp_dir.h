// A fresh folder for one test or benchmark, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace base::testing {

class TempDir {
 public:
  // A new folder "movrit-test-XXXXXX" under parent (the system's temporary folder by default).
  // Aborts when it cannot be made: nothing after that could run as meant.
  explicit TempDir(const std::string& parent = std::filesystem::temp_directory_path().string());
  // Gives back the rights a test took away below the folder, then removes it.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace base::testing
