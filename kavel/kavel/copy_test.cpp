/*
 * Drives CopyContents with a reader and a writer whose piece sizes and failures the tests choose.
 * The cases cover empty input, data arriving together with the end or an error, short and failed
 * writes, and many threads sharing the buffer pool. PieceReader is not a native file, so its
 * copies take the buffered loop.
 */
#include "kavel/kavel/copy.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kavel {
namespace {

// Hands out data in small pieces, the last one together with ErrEOF, or fails after some bytes.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t piece, base::Error fail_at_end = {})
      : data_(std::move(data)), piece_(piece), fail_(std::move(fail_at_end)) {}
  // With "abcdef" and a piece of 4 this gives "abcd" without error, then "ef" together with the
  // final error.
  IOResult Read(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (pos_ == data_.size()) return {n, !fail_.ok() ? fail_ : ErrEOF};
    return {n, {}};
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  base::Error fail_;
};

class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t accept, base::Error err) : accept_(accept), err_(std::move(err)) {}
  // Uses up the allowance across calls and returns err_ only when the write was cut short.
  IOResult Write(std::span<const uint8_t> buf) override {
    const size_t n = std::min(accept_, buf.size());
    accept_ -= n;
    return {n, n < buf.size() ? err_ : base::Error()};
  }

 private:
  size_t accept_;
  base::Error err_;
};

TEST(CopyContentsTest, EmptyReader) {
  BytesReader r("");
  StringWriter w;
  CopyResult res = CopyContents(w, r);
  EXPECT_EQ(res.n, 0);
  EXPECT_TRUE(res.err.ok());
}

TEST(CopyContentsTest, CopiesEverythingIncludingBytesThatComeWithEOF) {
  // The 3,145,745 bytes arrive as four pieces of 716,800 and a last one of 278,545 that carries
  // ErrEOF.
  std::string data(3 * kCopyBufferSize + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  PieceReader r(data, 700 * 1024);
  StringWriter w;
  CopyResult res = CopyContents(w, r);
  EXPECT_TRUE(res.err.ok());
  EXPECT_EQ(res.n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(w.str(), data);
}

TEST(CopyContentsTest, ReadFailureAfterSomeBytes) {
  const base::Error boom("boom");
  PieceReader r("abcdef", 4, boom);
  StringWriter w;
  CopyResult res = CopyContents(w, r);
  EXPECT_EQ(res.err, boom);
  // The two bytes that came with the error are still written and counted.
  EXPECT_EQ(res.n, 6);
}

TEST(CopyContentsTest, WriterFailures) {
  const base::Error boom("disk full");
  {
    BytesReader r("hello");
    FailingWriter w(0, boom);
    CopyResult res = CopyContents(w, r);
    EXPECT_EQ(res.n, 0);
    EXPECT_EQ(res.err, boom);
  }
  {
    // A writer that takes fewer bytes without saying why.
    BytesReader r("hello");
    // An allowance of 2 and an empty error give a short write without a reason, which CopyContents
    // must turn into ErrShortWrite.
    FailingWriter w(2, base::Error());
    CopyResult res = CopyContents(w, r);
    EXPECT_EQ(res.n, 2);
    EXPECT_EQ(res.err, ErrShortWrite);
  }
}

TEST(CopyContentsTest, ManyCopiesAtOnce) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  const std::string data(2 * kCopyBufferSize + 5, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        BytesReader r(data);
        StringWriter w;
        if (CopyContents(w, r).err.ok() && w.str() == data) ++ok;
      }
    });
  }
  // Destroying the jthreads joins them, so all 8 × 5 copies have finished before the counter is
  // read.
  threads.clear();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace kavel
