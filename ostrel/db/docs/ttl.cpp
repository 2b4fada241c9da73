// TTL records and the paced sweep of expired documents.
#include <thread>

#include "ostrel/db/docs/database.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/transaction.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {

// Keeps each expiry as two linked records: a data record keyed by expiry and document, whose value
// is the document key, and a meta record keyed by document, whose value is the data record's key.
// The add and delete helpers only stage both in the caller's batch, so the pair takes effect with
// the caller's commit. The sweep first collects the due data records into a list, then handles the
// documents one at a time, each under its write lock and in its own batch.
base::Status DatabaseImpl::AddOrUpdateTTLItemsWithBatch(int64_t expiry, const std::string& doc_key,
                                                        EngineBatch& batch) {
  std::string data_key = TtlDataKey(expiry, doc_key);
  if (auto st = batch.Put(data_key, doc_key); !st) {
    auto err = WrapError(st.error(), "failed to add TTL-Data record to batch");
    LogErr("addOrUpdateTTLItemsWithBatch", "batch.Put.1", err).Write();
    return base::Fail(err);
  }
  // Replaces the document's earlier back-reference, but the data record that one named has another
  // key when the expiry differs, and it is not removed here. Moving from expiry 100 to 200 without
  // DeleteTTLItemsWithBatch leaves the 100 record for the sweep to drop.
  if (auto st = batch.Put(TtlMetaKey(doc_key), data_key); !st) {
    auto err = WrapError(st.error(), "failed to add TTL-Meta record to batch");
    LogErr("addOrUpdateTTLItemsWithBatch", "batch.Put.2", err).Write();
    return base::Fail(err);
  }
  return base::Ok();
}

void DatabaseImpl::DeleteTTLItemsWithBatch(const base::ContextPtr& ctx, const std::string& doc_key,
                                           EngineBatch& batch, TxContext* tx) {
  std::string meta_key = TtlMetaKey(doc_key);
  base::Result<std::string> data_key = base::Fail(ErrNotFound);
  // Inside a transaction the staged state decides first: a staged delete leaves nothing to do, a
  // staged value names the data record to delete, and only an untouched key is read from the
  // engine.
  if (tx) {
    auto staged = tx->StagedRaw(meta_key);
    if (staged.deleted) return;
    data_key =
        staged.staged ? base::Result<std::string>(std::move(staged.value)) : engine_->Get(ctx, meta_key);
  } else {
    data_key = batch.Get(ctx, meta_key);
  }
  if (!data_key) return;
  (void)batch.Delete(*data_key);
  (void)batch.Delete(meta_key);
}

int64_t DatabaseImpl::CleanupExpiredDocumentsPaced(int batch_size, std::chrono::nanoseconds pause) {
  if (closed()) return 0;
  int64_t removed = 0;
  try {
    struct Expired {
      std::string coll, id, doc_key, ttl_key;
    };
    std::vector<Expired> list;
    auto [lo, hi] = TtlDueRange(NowUnixNanos());
    auto st =
        engine_->Iterate(base::Background(), lo, hi,
                         [&](std::string_view k, std::string_view v) -> base::Result<bool> {
                           // The value is the document key: exactly three parts, the first "d".
                           size_t a = v.find(kSep);
                           size_t b = a == std::string_view::npos ? a : v.find(kSep, a + 1);
                           // The npos test must come first, since b + 1 would wrap to 0. Writing
                           // the separator as |, d|users|7 gives a = 1 and b = 7, hence collection
                           // users and id 7; a value of another shape is skipped and its record
                           // stays.
                           if (b == std::string_view::npos || v.substr(0, a) != "d" ||
                               v.find(kSep, b + 1) != std::string_view::npos) {
                             return true;
                           }
                           list.push_back({std::string(v.substr(a + 1, b - a - 1)),
                                           std::string(v.substr(b + 1)), std::string(v), std::string(k)});
                           return true;
                         });
    if (!st) {
      LogErr("cleanupExpiredDocuments", "engine.Iterate", st.error())
          .Comment("%s", "loop will continue with collected TTL records")
          .Write();
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (closed()) break;
      const auto& e = list[i];
      if (auto st2 = CleanupExpiredDocument(e.coll, e.id, e.doc_key, e.ttl_key); !st2) {
        LogErr("cleanupExpiredDocuments", "cleanupExpiredDocument", st2.error())
            .Comment("%s", "loop will continue anyway")
            .Write();
      } else {
        // Counts calls that returned Ok, including those that found the document gone or kept it.
        ++removed;
      }
      // The test of batch_size also guards the modulo against zero. With batch_size 3 the sweep
      // sleeps after entries 0, 3 and 6.
      if (batch_size > 0 && pause.count() > 0 && i % static_cast<size_t>(batch_size) == 0)
        std::this_thread::sleep_for(pause);
    }
  } catch (const std::exception& e) {
    LogAt(logger_->Err(), "cleanupExpiredDocuments", "panic.recovery")
        .Comment("panic during TTL cleanup: %s", std::string(e.what()))
        .Write();
  }
  return removed;
}

base::Status DatabaseImpl::CleanupExpiredDocument(const std::string& coll, const std::string& id,
                                                  const std::string& doc_key, const std::string& ttl_key) {
  try {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Background(), std::chrono::seconds(30));
    struct Cancel {
      base::CancelFunc& c;
      ~Cancel() { c(); }
    } on_exit{cancel};
    return WithDocumentWriteLock(ctx, coll, id, [&](const base::ContextPtr& c) -> base::Status {
      ASSIGN_OR_RETURN(auto batch, engine_->EngineBatch(0));
      BatchRollback discard{*batch};
      auto raw = engine_->Get(c, doc_key);
      if (!raw) {
        // Only a definite not-found counts as gone; after another read error the records stay, so
        // a later sweep can try again.
        if (!IsError(raw.error(), ErrNotFound)) return base::Fail(raw.error());
        // The document is gone: only its leftover TTL records go.
        RETURN_IF_ERROR(batch->Delete(ttl_key));
        RETURN_IF_ERROR(batch->Delete(TtlMetaKey(doc_key)));
        return batch->Commit(c);
      }
      if (raw->empty()) return base::Ok();
      // Under the lock, look again: a document rewritten after the sweep collected it (with a
      // later expiry or none) is not expired any more and stays. Only the collected record goes,
      // when the document's back-reference no longer names it.
      if (auto doc = DecodeStoredDocument(*raw); doc && !(*doc)->Expired()) {
        // An unexpired document whose back-reference still names this record keeps it: without the
        // record, a later sweep would have nothing to find the document by.
        auto current = engine_->Get(c, TtlMetaKey(doc_key));
        if (current && *current == ttl_key) return base::Ok();
        if (!current && !IsError(current.error(), ErrNotFound)) return base::Fail(current.error());
        RETURN_IF_ERROR(batch->Delete(ttl_key));
        return batch->Commit(c);
      }
      RETURN_IF_ERROR(DeleteWithBatch(c, coll, id, *batch));
      RETURN_IF_ERROR(batch->Commit(c));
      // Reached only after the commit succeeded, so a failed delete leaves the count unchanged.
      counters_.Dec(coll, 1);
      return base::Ok();
    });
  } catch (const std::exception& e) {
    return base::Fail(
        NewError(fmt::format("panic during TTL cleanup for document {}/{}: {}", coll, id, e.what())));
  }
}

}  // namespace ostrel::db::docs
