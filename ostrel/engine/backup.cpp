// The backup stream: one flag byte (0 plain values, 1 encrypted values), then one record per key
// in ascending key order: key length (4 bytes, little-endian), key, value length (4 bytes,
// little-endian), value exactly as stored. Nothing else: the stream ends after its last record.
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>

#include <rocksdb/write_batch.h>

#include "ostrel/engine/core.h"
#include "ostrel/engine/engine.h"
#include "ostrel/engine/spool.h"
#include "ostrel/errors.h"

namespace ostrel::engine {

// Reported when a stream does not even hold the flag byte; a stream cut inside a record gives
// ErrUnexpectedEndOfStream instead.
const base::Error ErrEndOfStream("EOF");
const base::Error ErrUnexpectedEndOfStream("unexpected EOF");

using internal::ContextError;
using internal::Core;
using internal::StoreError;

namespace {

constexpr size_t kStreamBuffer = 4194304;         // both directions read and write in 4 MiB steps
// Compared after a record has been added, so a batch can exceed this by up to its last record.
constexpr size_t kRestorePortion = 67108864;      // restore commits every 64 MiB of batch data
constexpr size_t kSpoolInMemory = 67108864;       // a checked stream up to this size stays in memory

// Shifts rather than a memory copy fix the byte order on any host: 258 becomes 02 01 00 00.
void AppendU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// The view must hold at least 4 bytes. Each byte goes through uint8_t first, because a signed char
// of 0xff would otherwise widen to 0xffffffff and spoil the other bytes. 02 01 00 00 gives 2 + 1 *
// 256 = 258.
uint32_t ReadU32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// Buffered writes to the caller's writer.
class BufferedWriter {
 public:
  explicit BufferedWriter(ostrel::Writer& out) : out_(out) { buf_.reserve(kStreamBuffer); }
  // Keeps the bytes in order: whatever would overflow the buffer first pushes out what is already
  // there, and only then does a piece of 4 MiB or more go straight to the writer. With 4194300
  // bytes waiting, 10 more make 4194310, so the buffer is flushed and the 10 start a new one.
  base::Status Write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > kStreamBuffer) RETURN_IF_ERROR(Flush());
    if (bytes.size() >= kStreamBuffer) return out_.Write(bytes);
    buf_.append(bytes);
    return base::Ok();
  }
  // Has to be called after the last Write, since there is no destructor that would send the rest.
  base::Status Flush() {
    if (!buf_.empty()) RETURN_IF_ERROR(out_.Write(buf_));
    buf_.clear();
    return base::Ok();
  }

 private:
  ostrel::Writer& out_;
  std::string buf_;
};

// Buffered reads from the caller's reader.
class BufferedReader {
 public:
  explicit BufferedReader(ostrel::Reader& in) : in_(in), buf_(kStreamBuffer, '\0') {}
  // Copies up to n bytes to the spool, in pieces (so a corrupt length never makes us reserve
  // what the stream does not hold). Answers how many it copied: fewer only at the stream's end.
  base::Result<size_t> CopyTo(size_t n, Spool& spool, std::string* first4 = nullptr) {
    size_t done = 0;
    if (first4 != nullptr) first4->clear();
    while (done < n) {
      // Refills only when the buffer is used up, so a piece may span two reads: with 3 bytes left
      // and n = 4, the first step copies 3 and the next one 1.
      if (pos_ == len_) {
        ASSIGN_OR_RETURN(len_, in_.Read(std::span<char>(buf_.data(), buf_.size())));
        pos_ = 0;
        // A read of zero bytes counts as the end of the stream; a merely short read just leads to
        // another round.
        if (len_ == 0) break;
      }
      const size_t step = std::min(n - done, len_ - pos_);
      const std::string_view piece(buf_.data() + pos_, step);
      RETURN_IF_ERROR(spool.Append(piece));
      // Gathers the same bytes in memory for the caller, so it is passed only for the flag and the
      // 4-byte lengths, not for keys or values of unchecked size.
      if (first4 != nullptr) first4->append(piece);
      pos_ += step;
      done += step;
    }
    return done;
  }

 private:
  ostrel::Reader& in_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

// Writes the store as it stood when the snapshot was taken, so later commits do not show up in the
// stream. The shared engine lock is held to the end, which keeps Restore, an exclusive holder,
// waiting. Values are copied in their stored form, still encrypted on an encrypted engine, and the
// flag byte records which kind they are.
base::Status CelerantEngine::Backup(const base::ContextPtr& ctx, ostrel::Writer& out) {
  constexpr std::string_view kFn = "Backup";
  Core& c = *core_;
  std::shared_lock lock(c.mu);
  if (!c.open()) return base::Fail(ErrEngineClosed);
  const rocksdb::Snapshot* snap = c.db->GetSnapshot();
  // Declared before the iterator, so it is destroyed after it: the snapshot is released only once
  // nothing reads through it.
  struct Release {
    rocksdb::DB* db;
    const rocksdb::Snapshot* snap;
    ~Release() {
      if (snap) db->ReleaseSnapshot(snap);
    }
  } release{c.db.get(), snap};
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  ro.fill_cache = false;  // a backup reads everything once
  std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(ro));
  if (snap == nullptr || !it->status().ok()) {
    const base::Error err = snap == nullptr ? base::Error("no store snapshot") : StoreError(it->status());
    c.LogError(kFn, "snapshot.NewIter", err);
    return base::Fail(err);
  }
  BufferedWriter w(out);
  const char flag = c.encrypted() ? 1 : 0;
  RETURN_IF_ERROR(w.Write(std::string_view(&flag, 1)));
  std::string len;
  // The tag names the step at which an error surfaced. Because of the buffering, the bytes that
  // failed may belong to an earlier record.
  auto write = [&](std::string_view bytes, std::string_view tag) -> base::Status {
    if (auto st = w.Write(bytes); !st) {
      c.LogError(kFn, tag, st.error());
      return st;
    }
    return base::Ok();
  };
  // Valid() turns false at the last key and also on a read error, which is why the iterator's
  // status is looked at after the loop.
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (auto e = ContextError(ctx); !e.ok()) {
      c.LogError(kFn, "ctx.Err", e);
      return base::Fail(e);
    }
    const rocksdb::Slice k = it->key(), v = it->value();
    // The length fields have 4 bytes, so 4294967295 is the largest size a record can announce; a
    // longer one would be cut silently by the casts below.
    if (k.size() > std::numeric_limits<uint32_t>::max() || v.size() > std::numeric_limits<uint32_t>::max()) {
      const base::Error err = base::Errorf("backup: record of key {} too large for the stream", k.ToString(true));
      c.LogError(kFn, k.size() > std::numeric_limits<uint32_t>::max() ? "writeUint32-keyLen" : "writeUint32-valueLen", err);
      return base::Fail(err);
    }
    len.clear();
    AppendU32(len, static_cast<uint32_t>(k.size()));
    RETURN_IF_ERROR(write(len, "writeUint32-keyLen"));
    RETURN_IF_ERROR(write({k.data(), k.size()}, "w.Write(key)"));
    len.clear();
    AppendU32(len, static_cast<uint32_t>(v.size()));
    RETURN_IF_ERROR(write(len, "writeUint32-valueLen"));
    RETURN_IF_ERROR(write({v.data(), v.size()}, "w.Write(value)"));
  }
  // An incomplete stream must not pass for a backup.
  if (!it->status().ok()) {
    return base::Fail(c.StoreFailure(kFn, "iter.Error", it->status()));
  }
  // Up to 4 MiB may still be waiting here, so the backup is complete only if this write succeeds
  // too.
  return w.Flush();
}

// Works in three stages under the exclusive engine lock: copy the whole stream to a spool while
// checking its structure, delete every key in one batch, then replay the records from the spool.
// Errors and cancellation before the clearing commit leave the store's contents as they were;
// after it the old contents are gone.
base::Status CelerantEngine::Restore(const base::ContextPtr& ctx, ostrel::Reader& in) {
  constexpr std::string_view kFn = "Restore";
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  if (!c.open()) return base::Fail(ErrEngineClosed);
  auto fail = [&](std::string_view tag, const base::Error& err) {
    c.LogError(kFn, tag, err);
    return base::Fail(err);
  };

  BufferedReader reader(in);
  // Made absolute first, because a bare relative name such as "store" has an empty parent path.
  std::filesystem::path dir = std::filesystem::absolute(c.path).parent_path();
  Spool spool(dir.string(), kSpoolInMemory);
  std::string scratch;
  auto got_flag = reader.CopyTo(1, spool, &scratch);
  if (!got_flag) return fail("io.ReadFull", got_flag.error());
  if (*got_flag == 0) return fail("io.ReadFull", ErrEndOfStream);
  const char flag = scratch[0];
  // Compared as unsigned: a byte of 0xff in a signed char would be -1 and slip past the test for
  // values above 1.
  if (static_cast<uint8_t>(flag) > 1) return fail("encryptionFlag", NewError("invalid encryption flag in backup"));
  if (flag == 1 && !c.encrypted()) return fail("backupEncrypted", NewError("backup is encrypted but engine is not"));
  if (flag == 0 && c.encrypted()) return fail("backupNotEncrypted", NewError("backup is not encrypted but engine is"));

  // Read and check the whole stream before the store is touched: a damaged stream leaves the
  // old contents in place.
  uint64_t records = 0;
  // The format has no record count or end mark, so the only valid end is zero bytes where a key
  // length would start. Any shorter piece elsewhere means a cut stream. Lengths of zero pass, as
  // zero bytes copied is then not fewer than asked.
  for (;;) {
    if (auto e = ContextError(ctx); !e.ok()) return fail("ctx.Err", e);
    auto copy = [&](size_t n, std::string_view tag, std::string* first4) -> base::Result<size_t> {
      auto got = reader.CopyTo(n, spool, first4);
      if (!got) {
        c.LogError(kFn, tag, got.error());
        return got;
      }
      return *got;
    };
    ASSIGN_OR_RETURN(size_t got, copy(4, "readUint32-keyLen", &scratch));
    if (got == 0) break;  // the stream ends exactly after a record
    if (got < 4) return fail("readUint32-keyLen", ErrUnexpectedEndOfStream);
    const uint32_t klen = ReadU32(scratch);
    ASSIGN_OR_RETURN(got, copy(klen, "io.ReadFull-key", nullptr));
    if (got < klen) return fail("io.ReadFull-key", ErrUnexpectedEndOfStream);
    ASSIGN_OR_RETURN(got, copy(4, "readUint32-valueLen", &scratch));
    if (got < 4) return fail("readUint32-valueLen", ErrUnexpectedEndOfStream);
    const uint32_t vlen = ReadU32(scratch);
    ASSIGN_OR_RETURN(got, copy(vlen, "io.ReadFull-value", nullptr));
    if (got < vlen) return fail("io.ReadFull-value", ErrUnexpectedEndOfStream);
    // The count tells the second pass when to stop, so it needs no end detection of its own.
    ++records;
  }
  RETURN_IF_ERROR(spool.Rewind());
  RETURN_IF_ERROR(spool.Skip(1));  // the flag byte

  // Cached values would outlive the keys they were read from. The value cache and the cipher may
  // be absent and are tested first.
  auto clear_caches = [&] {
    if (c.value_cache) c.value_cache->Clear();
    c.decrypted_cache->Clear();
    if (c.cipher) c.cipher->encrypted_cache().Clear();
  };
  clear_caches();

  // The clearing batch and the last batch are synced, the portions between them are not; syncing
  // the last one also brings the earlier log records to disk.
  rocksdb::WriteOptions sync_write = c.wopt;
  sync_write.sync = true;
  rocksdb::WriteOptions async_write = c.wopt;
  async_write.sync = false;
  {
    rocksdb::ReadOptions ro;
    std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(ro));
    if (!it->status().ok()) return fail("clearIter.NewIter", StoreError(it->status()));
    // All deletions go into a single batch, so the store is emptied as a whole or not at all.
    rocksdb::WriteBatch clear;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (auto e = ContextError(ctx); !e.ok()) return base::Fail(e);
      if (auto s = clear.Delete(it->key()); !s.ok()) return fail("clearBatch.Delete", StoreError(s));
    }
    if (!it->status().ok()) return fail("clearIter.Close", StoreError(it->status()));
    // The iterator pins the old state of the store, so it is let go before the deletions are
    // written.
    it.reset();
    RETURN_IF_ERROR(c.Writable("Restore", clear.GetDataSize()));
    if (auto s = c.ResumingWrite("Restore", [&] { return c.db->Write(sync_write, &clear); }); !s.ok()) {
      return fail("clearBatch.Commit", StoreError(s));
    }
  }

  rocksdb::WriteBatch batch;
  std::string key, value;
  for (uint64_t i = 0; i < records; ++i) {
    if (auto e = ContextError(ctx); !e.ok()) return fail("ctx.Err", e);
    RETURN_IF_ERROR(spool.Read(4, scratch));
    RETURN_IF_ERROR(spool.Read(ReadU32(scratch), key));
    RETURN_IF_ERROR(spool.Read(4, scratch));
    RETURN_IF_ERROR(spool.Read(ReadU32(scratch), value));
    // The value goes in as the stream holds it, without encrypting, which is why the flag had to
    // match the engine.
    if (auto s = batch.Put(key, value); !s.ok()) return fail("batch.Set", StoreError(s));
    if (batch.GetDataSize() > kRestorePortion) {
      RETURN_IF_ERROR(c.Writable("Restore", batch.GetDataSize()));
      if (auto s = c.ResumingWrite("Restore", [&] { return c.db->Write(async_write, &batch); }); !s.ok()) {
        return fail("batch.Commit", StoreError(s));
      }
      batch.Clear();
    }
  }
  // Commits the remainder, which is empty when the stream had no records or the last record
  // completed a portion.
  RETURN_IF_ERROR(c.Writable("Restore", batch.GetDataSize()));
  const rocksdb::Status s = c.ResumingWrite("Restore", [&] { return c.db->Write(sync_write, &batch); });
  // Batches that do not take the engine lock may have refilled a cache meanwhile.
  clear_caches();
  // Looked at only after the caches are cleared, so a failed last commit does not leave them
  // filled.
  if (!s.ok()) return fail("batch.Commit", StoreError(s));
  return base::Ok();
}

}  // namespace ostrel::engine
