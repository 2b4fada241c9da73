// Read views handed out by the engine: a raw ordered iterator over a key window and a
// point-in-time snapshot. Both belong to one task at a time. Both stop working, cleanly, when
// the engine closes: an iterator becomes invalid with ErrEngineClosed as its status, a snapshot
// answers ErrEngineClosed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::engine {

namespace internal {
struct Core;
class IteratorState;
class SnapshotState;
}  // namespace internal

// An ordered iterator over the keys K with lower <= K < upper, reading the store as it was when
// the iterator was opened. It starts unpositioned.
class RawIterator {
 public:
  ~RawIterator();
  RawIterator(const RawIterator&) = delete;
  RawIterator& operator=(const RawIterator&) = delete;

  void SeekToFirst();
  void SeekToLast();
  // The first key at or above target.
  void Seek(std::string_view target);
  // The last key strictly below target.
  void SeekBefore(std::string_view target);
  void Next();
  void Prev();
  bool Valid() const;
  // The current key; valid until the iterator moves.
  std::string_view key() const;
  // The current value (decrypted when the engine encrypts); valid until the iterator moves.
  base::Result<std::string_view> value();
  // The iterator's error: a store failure, or ErrEngineClosed once the engine closed.
  base::Status status() const;
  // Releases the store resources; the iterator is then invalid.
  void Close();

 private:
  friend class CelerantEngine;
  friend class StoreSnapshot;
  explicit RawIterator(std::shared_ptr<internal::IteratorState> state);
  std::shared_ptr<internal::IteratorState> state_;
};

// A point-in-time read view of the store.
class StoreSnapshot {
 public:
  ~StoreSnapshot();
  StoreSnapshot(const StoreSnapshot&) = delete;
  StoreSnapshot& operator=(const StoreSnapshot&) = delete;

  // The value as of the snapshot (decrypted when the engine encrypts); ErrNotFound when the key
  // was not stored.
  base::Result<std::string> Get(std::string_view key);
  // An iterator over [lower, upper) of the snapshot; an empty bound leaves that side open.
  base::Result<std::unique_ptr<RawIterator>> NewIterator(std::string_view lower, std::string_view upper);
  // Releases the snapshot; later calls answer ErrEngineClosed.
  void Close();

 private:
  friend class CelerantEngine;
  explicit StoreSnapshot(std::shared_ptr<internal::SnapshotState> state);
  std::shared_ptr<internal::SnapshotState> state_;
};

}  // namespace ostrel::engine
