// Reading and writing of the database's export and layout-5 archives: lines of any (or of a
// bounded) length from a byte source, and zip archives through libzip (deflate, WinZip AES-256
// when a pass phrase is given).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::db::docs {

// Lines of a byte source, without their LF or CR LF end.
class LineReader {
 public:
  // read fills up to n bytes and answers how many; 0 at the end of the input.
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
  // max_line 0 means lines of any length.
  explicit LineReader(ReadFn read, size_t max_line = 0) : read_(std::move(read)), max_line_(max_line) {}
  // The next line into line; false at the end of the input. A line longer than max_line fails.
  base::Result<bool> Next(std::string& line);

 private:
  base::Status Fill();
  ReadFn read_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The lines of a file; fails with the system's error when it cannot be opened.
base::Result<LineReader> OpenFileLines(const std::string& path, size_t max_line = 0);

// Writes a new archive at zip_path (replacing the file there) holding one deflated entry named
// entry_name with the content of source_path; encrypted with WinZip AES-256 when password is
// not empty. The archive is fsynced before this returns.
base::Status WriteSingleEntryZip(const std::string& zip_path, const std::string& entry_name,
                                 const std::string& source_path, const std::string& password);

// An open entry of a ZipArchive, read in pieces.
class ZipEntry {
 public:
  virtual ~ZipEntry() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A zip archive opened for reading.
class ZipArchive {
 public:
  struct Entry {
    uint64_t index = 0;
    std::string name;
    bool is_dir = false;
    bool encrypted = false;
    uint32_t unix_mode = 0;
    uint64_t size = 0;  // as the archive declares it
  };
  static base::Result<std::unique_ptr<ZipArchive>> Open(const std::string& path);
  virtual ~ZipArchive() = default;
  virtual const std::vector<Entry>& Entries() const = 0;
  // Opens an entry, decrypting it with password when that is not empty. An encrypted entry
  // without a password, or a wrong password, fails here.
  virtual base::Result<std::unique_ptr<ZipEntry>> OpenEntry(const Entry& e, const std::string& password) = 0;
};

// True when the four bytes at the start of the file are a zip local header's signature.
// Fails when the file cannot be opened ("failed to open source file") or holds fewer than four
// bytes ("failed to read file header": EOF).
base::Result<bool> IsZipFile(const std::string& path);

}  // namespace ostrel::db::docs
