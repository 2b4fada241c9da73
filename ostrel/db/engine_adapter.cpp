#include "ostrel/db/engine_adapter.h"

#include <sstream>

#include "ostrel/engine/batch.h"
#include "ostrel/engine/handles.h"

namespace ostrel::db {
namespace {

class IteratorAdapter final : public StoreIterator {
 public:
  explicit IteratorAdapter(std::unique_ptr<engine::RawIterator> it) : it_(std::move(it)) {}
  void SeekToFirst() override { it_->SeekToFirst(); }
  void SeekToLast() override { it_->SeekToLast(); }
  void Seek(std::string_view t) override { it_->Seek(t); }
  void SeekBefore(std::string_view t) override { it_->SeekBefore(t); }
  void Next() override { it_->Next(); }
  void Prev() override { it_->Prev(); }
  bool Valid() const override { return it_->Valid(); }
  std::string_view key() const override { return it_->key(); }
  base::Result<std::string_view> value() override { return it_->value(); }
  base::Status status() const override { return it_->status(); }
  void Close() override { it_->Close(); }

 private:
  std::unique_ptr<engine::RawIterator> it_;
};

class SnapshotAdapter final : public StoreSnapshot {
 public:
  explicit SnapshotAdapter(std::unique_ptr<engine::StoreSnapshot> s) : s_(std::move(s)) {}
  base::Result<std::string> Get(std::string_view key) override { return s_->Get(key); }
  base::Result<std::unique_ptr<StoreIterator>> NewIterator(std::string_view lower, std::string_view upper) override {
    ASSIGN_OR_RETURN(auto it, s_->NewIterator(lower, upper));
    return std::unique_ptr<StoreIterator>(std::make_unique<IteratorAdapter>(std::move(it)));
  }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<engine::StoreSnapshot> s_;
};

class BatchAdapter final : public EngineBatch {
 public:
  explicit BatchAdapter(std::unique_ptr<engine::CelerantBatchWriter> b) : b_(std::move(b)) {}
  base::Status Commit(const base::ContextPtr& ctx) override { return b_->Commit(ctx); }
  base::Status Delete(std::string_view key) override { return b_->Delete(key); }
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key) override { return b_->Exists(ctx, key); }
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key) override { return b_->Get(ctx, key); }
  base::Status Iterate(const base::ContextPtr& ctx, std::string_view b1, std::string_view b2,
                       const IterateFn& fn) override {
    if (b1 > b2) return b_->IterateReverse(ctx, b1, b2, fn);
    return b_->Iterate(ctx, b1, b2, fn);
  }
  base::Status Put(std::string_view key, std::string_view value) override { return b_->Put(key, value); }
  base::Status Rollback() override { return b_->Rollback(); }

 private:
  std::unique_ptr<engine::CelerantBatchWriter> b_;
};

class EngineAdapter final : public Engine, public EngineKeyIterator {
 public:
  explicit EngineAdapter(std::unique_ptr<engine::CelerantEngine> e) : e_(std::move(e)) {}

  base::Status Backup(const base::ContextPtr& ctx, Writer& out) override {
    std::ostringstream buf;
    RETURN_IF_ERROR(e_->Backup(ctx, buf));
    return out.Write(buf.str());
  }
  base::Status Close() override { return e_->Close(); }
  base::Status Compact() override { return e_->Compact(); }
  base::Status Delete(const base::ContextPtr& ctx, std::string_view key) override { return e_->Delete(ctx, key); }
  base::Result<int64_t> DeleteRange(const base::ContextPtr& ctx, std::string_view from, std::string_view to) override {
    return e_->DeleteRange(ctx, from, to);
  }
  base::Result<EngineBatchPtr> EngineBatch(int auto_commit) override {
    ASSIGN_OR_RETURN(auto b, e_->EngineBatch(auto_commit));
    return EngineBatchPtr(std::make_shared<BatchAdapter>(std::move(b)));
  }
  base::Result<bool> Exists(const base::ContextPtr& ctx, std::string_view key) override { return e_->Exists(ctx, key); }
  base::Result<std::string> Get(const base::ContextPtr& ctx, std::string_view key) override { return e_->Get(ctx, key); }
  base::Result<std::unique_ptr<StoreIterator>> GetRawIterator(std::string_view from, std::string_view to) override {
    ASSIGN_OR_RETURN(auto it, e_->GetRawIterator(from, to));
    return std::unique_ptr<StoreIterator>(std::make_unique<IteratorAdapter>(std::move(it)));
  }
  base::Status Iterate(const base::ContextPtr& ctx, std::string_view from, std::string_view to,
                       const IterateFn& fn) override {
    return e_->Iterate(ctx, from, to, fn);
  }
  base::Status IterateReverse(const base::ContextPtr& ctx, std::string_view to, std::string_view from,
                              const IterateFn& fn) override {
    return e_->IterateReverse(ctx, to, from, fn);
  }
  base::Status Put(const base::ContextPtr& ctx, std::string_view key, std::string_view value) override {
    return e_->Put(ctx, key, value);
  }
  base::Status Restore(const base::ContextPtr& ctx, Reader& in) override {
    std::string all;
    char buf[65536];
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, in.Read(std::span<char>(buf, sizeof buf)));
      if (n == 0) break;
      all.append(buf, n);
    }
    std::istringstream stream(all);
    return e_->Restore(ctx, stream);
  }
  base::Result<std::unique_ptr<StoreSnapshot>> Snapshot() override {
    ASSIGN_OR_RETURN(auto s, e_->Snapshot());
    return std::unique_ptr<StoreSnapshot>(std::make_unique<SnapshotAdapter>(std::move(s)));
  }
  base::Result<EngineStats> Stats() override {
    ASSIGN_OR_RETURN(auto s, e_->Stats());
    EngineStats out;
    out.DiskSize = s.DiskSize;
    out.DocumentCount = s.DocumentCount;
    out.LastCompaction = Time::FromTimePoint(s.LastCompaction);
    out.CompactionStatus = s.CompactionStatus;
    return out;
  }
  base::Status IterateKeys(const base::ContextPtr& ctx, std::string_view first, std::string_view second, bool reverse,
                           const KeyIterateFn& fn) override {
    return e_->IterateKeys(ctx, first, second, reverse, fn);
  }

 private:
  std::unique_ptr<engine::CelerantEngine> e_;
};

}  // namespace

base::Result<EnginePtr> OpenCelerant(std::string_view path, const std::vector<engine::Option>& options) {
  ASSIGN_OR_RETURN(auto e, engine::CelerantEngine::New(path, options));
  return EnginePtr(std::make_shared<EngineAdapter>(std::move(e)));
}

}  // namespace ostrel::db
