// Internal state behind RawIterator and Snapshot.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <memory>
#include <mutex>
#include <string>

#include "ostrel/engine/core.h"
#include "ostrel/engine/iterator_pool.h"

namespace ostrel::engine::internal {

class IteratorState final : public Attached {
 public:
  // Read options whose bounds point into the state's own copies, so they outlive the iterator.
  IteratorState(std::shared_ptr<Core> core, std::string lower, std::string upper);
  ~IteratorState() override;

  // Opens the store iterator (snapshot may be null: the store as of now, through the engine's
  // iterator pool). Caller holds the engine's lock or the snapshot's mutex.
  void Open(const rocksdb::Snapshot* snapshot);

  void Detach() override;
  void Close();

  void SeekToFirst();
  void SeekToLast();
  void Seek(std::string_view target);
  void SeekBefore(std::string_view target);
  void Next();
  void Prev();
  bool Valid() const;
  std::string_view key() const;
  base::Result<std::string_view> value();
  base::Status status() const;
  // Visits under one lock (visit must not call back into the iterator).
  void Walk(bool reverse, const KeyVisitor& visit);

 private:
  std::shared_ptr<Core> core_;
  std::string lower_, upper_;
  rocksdb::Slice lower_slice_, upper_slice_;
  // Drops the store iterator; a pooled one goes back to the pool when reuse is true.
  void ReleaseLocked(bool reuse);

  mutable std::mutex mu_;
  rocksdb::Iterator* it_ = nullptr;              // own_'s or pooled_'s
  std::unique_ptr<rocksdb::Iterator> own_;       // a snapshot's iterator
  std::unique_ptr<IteratorPool::Entry> pooled_;  // an iterator of the store as of now
  bool positioned_ = false;                      // a pooled iterator is still where it was left
  bool detached_ = false;                        // the engine closed
  bool closed_ = false;                          // the user closed it
  std::string plain_;                            // decrypted value of the current key
};

class SnapshotState final : public Attached {
 public:
  SnapshotState(std::shared_ptr<Core> core, const rocksdb::Snapshot* snap);
  ~SnapshotState() override;

  void Detach() override;
  void Close();
  base::Result<std::string> Get(std::string_view key);
  base::Result<std::shared_ptr<IteratorState>> NewIterator(std::string_view lower, std::string_view upper);

 private:
  void ReleaseLocked();
  std::shared_ptr<Core> core_;
  std::mutex mu_;
  const rocksdb::Snapshot* snap_;
  bool detached_ = false;
};

}  // namespace ostrel::engine::internal
