#include "skrivo/api/vfs/kavel_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kavel/kavel/base_fs.h"
#include "kavel/kavel/errors.h"
#include "kavel/kavel/file.h"
#include "skrivo/api/vfs/vfs_backends.h"

namespace skrivo::api::vfs {
namespace {

// A file whose reads deliver at most a few bytes at a time, as streamed back-ends may.
class TrickleFile final : public kavel::File {
 public:
  TrickleFile(std::string data, int64_t pos) : data_(std::move(data)), pos_(pos) {}
  base::Status Close() override { return base::Ok(); }
  kavel::IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= static_cast<int64_t>(data_.size())) return {0, kavel::ErrEOF};
    size_t n = std::min<size_t>({buf.size(), 7, data_.size() - static_cast<size_t>(pos_)});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += static_cast<int64_t>(n);
    return {n, {}};
  }
  kavel::IOResult ReadAt(std::span<uint8_t>, int64_t) override { return {0, kavel::ErrOpNotSupported}; }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == kavel::SeekStart ? 0 : whence == kavel::SeekCurrent ? pos_ : static_cast<int64_t>(data_.size());
    pos_ = base + offset;
    return pos_;
  }
  base::Result<kavel::FileInfo> Stat() override { return kavel::FileInfo("f", static_cast<int64_t>(data_.size()), 0644, {}); }
  kavel::IOResult Write(std::span<const uint8_t>) override { return {0, kavel::ErrOpNotSupported}; }
  kavel::IOResult WriteAt(std::span<const uint8_t>, int64_t) override { return {0, kavel::ErrOpNotSupported}; }

 private:
  std::string data_;
  int64_t pos_;
};

class TrickleFS final : public kavel::BaseFS {
 public:
  explicit TrickleFS(std::string data) : data_(std::move(data)) {}
  base::Result<kavel::FileInfo> Stat(kavel::ContextRef, std::string_view) override {
    return kavel::FileInfo("f", static_cast<int64_t>(data_.size()), 0644, {});
  }
  base::Result<kavel::FilePtr> Open(kavel::ContextRef, std::string_view, int64_t offset) override {
    return kavel::FilePtr(std::make_unique<TrickleFile>(data_, offset));
  }
  base::Result<kavel::DirReaderPtr> ReadDir(kavel::ContextRef, std::string_view) override {
    return base::Fail(kavel::ErrOpNotSupported);
  }
  base::Status RemoveAll(kavel::ContextRef, std::string_view) override { return base::Fail(kavel::ErrOpNotSupported); }
  base::Result<int64_t> TreeSize(kavel::ContextRef, std::string_view) override {
    return base::Fail(kavel::ErrOpNotSupported);
  }

 private:
  std::string data_;
};

TEST(ReadFileAsBytes, ReadsTheWholeRangeThroughPartialReads) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  kavelSimplifiedWrapper w(std::chrono::system_clock::now() + std::chrono::minutes(1), std::make_shared<TrickleFS>(data));
  struct Case {
    int64_t max, offset;
    int whence;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, kavel::SeekStart, data},
      {100, 10, kavel::SeekStart, data.substr(10, 100)},
      {50, 990, kavel::SeekStart, data.substr(990)},
      {30, 5, kavel::SeekCurrent, data.substr(5, 30)},
  };
  for (const Case& c : cases) {
    auto r = w.ReadFileAsBytes("/f", c.max, c.offset, c.whence);
    ASSERT_TRUE(r->err.ok()) << r->err.message();
    EXPECT_EQ(std::string(r->data.begin(), r->data.end()), c.want) << c.max << "/" << c.offset;
  }
}

TEST(SftpRetryInterval, ParsesDurationsWithOneSecondByDefault) {
  using namespace std::chrono;
  EXPECT_EQ(SftpRetryInterval("1m30s"), seconds(90));
  EXPECT_EQ(SftpRetryInterval("250ms"), milliseconds(250));
  EXPECT_EQ(SftpRetryInterval(""), seconds(1));
  EXPECT_EQ(SftpRetryInterval("5"), seconds(1));
  EXPECT_EQ(SftpRetryInterval("soon"), seconds(1));
}

}  // namespace
}  // namespace skrivo::api::vfs
