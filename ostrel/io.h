// Byte streams for backup and restore: a narrow writer and reader with status results.
#pragma once

#include <algorithm>
#include <cstddef>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual base::Status Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A writer that appends to a string it does not own.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  base::Status Write(std::string_view data) override {
    out_->append(data);
    return base::Ok();
  }

 private:
  std::string* out_;
};

// A reader over bytes it does not own.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Adapters over standard streams (a stream failure becomes an error).
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  base::Status Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) return base::Fail(base::Error("write to output stream failed"));
    return base::Ok();
  }

 private:
  std::ostream& out_;
};

class StreamReader final : public Reader {
 public:
  explicit StreamReader(std::istream& in) : in_(in) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in_.bad()) return base::Fail(base::Error("read from input stream failed"));
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

}  // namespace ostrel
