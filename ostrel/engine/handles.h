// Read views handed out by the engine: a raw ordered iterator over a key window and a
// point-in-time snapshot. Both belong to one task at a time. Both stop working, cleanly, when
// the engine closes: an iterator becomes invalid with ErrEngineClosed as its status, a snapshot
// answers ErrEngineClosed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrel/engine_interface.h"

namespace ostrel::engine {

namespace internal {
struct Core;
class IteratorState;
class SnapshotState;
}  // namespace internal

// An ordered iterator over the keys K with lower <= K < upper, reading the store as it was when
// the iterator was opened. It starts unpositioned.
class CelerantIterator final : public ostrel::StoreIterator {
 public:
  ~CelerantIterator() override;
  CelerantIterator(const CelerantIterator&) = delete;
  CelerantIterator& operator=(const CelerantIterator&) = delete;

  void SeekToFirst() override;
  void SeekToLast() override;
  // The first key at or above target.
  void Seek(std::string_view target) override;
  // The last key strictly below target.
  void SeekBefore(std::string_view target) override;
  void Next() override;
  void Prev() override;
  bool Valid() const override;
  // The current key; valid until the iterator moves.
  std::string_view key() const override;
  // The current value (decrypted when the engine encrypts); valid until the iterator moves.
  base::Result<std::string_view> value() override;
  // The iterator's error: a store failure, or ErrEngineClosed once the engine closed.
  base::Status status() const override;
  // Releases the store resources; the iterator is then invalid.
  void Close() override;
  void Walk(bool reverse, const KeyVisitor& visit) override;

 private:
  friend class CelerantEngine;
  friend class CelerantSnapshot;
  explicit CelerantIterator(std::shared_ptr<internal::IteratorState> state);
  std::shared_ptr<internal::IteratorState> state_;
};

// A point-in-time read view of the store.
class CelerantSnapshot final : public ostrel::StoreSnapshot {
 public:
  ~CelerantSnapshot() override;
  CelerantSnapshot(const CelerantSnapshot&) = delete;
  CelerantSnapshot& operator=(const CelerantSnapshot&) = delete;

  // The value as of the snapshot (decrypted when the engine encrypts); ErrNotFound when the key
  // was not stored.
  base::Result<std::string> Get(std::string_view key) override;
  // An iterator over [lower, upper) of the snapshot; an empty bound leaves that side open.
  base::Result<std::unique_ptr<ostrel::StoreIterator>> NewIterator(std::string_view lower,
                                                                   std::string_view upper) override;
  // Releases the snapshot; later calls answer ErrEngineClosed.
  void Close() override;

 private:
  friend class CelerantEngine;
  explicit CelerantSnapshot(std::shared_ptr<internal::SnapshotState> state);
  std::shared_ptr<internal::SnapshotState> state_;
};

}  // namespace ostrel::engine
