#include "ostrel/db/cursor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "nakku/json.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/document.h"
#include "ostrel/errors.h"
#include "ostrel/value_json.h"

namespace ostrel::db {
namespace {

const char* kOutOfBounds = "cursor position out of bounds";

// The records of a cursor and of the windows taken from it; documents are made under the lock.
struct Storage {
  explicit Storage(CursorRecords r) : records(std::move(r)) {}

  DocumentPtr Doc(size_t i) const {
    std::lock_guard lk(mu);
    return records.Doc(i);
  }
  std::string ID(size_t i) const { return std::string(records.ID(i)); }
  std::vector<DocumentPtr> Docs(size_t begin, size_t end) const {
    std::vector<DocumentPtr> out;
    out.reserve(end - begin);
    std::lock_guard lk(mu);
    for (size_t i = begin; i < end; ++i) out.push_back(records.Doc(i));
    return out;
  }
  std::vector<std::string> IDs(size_t begin, size_t end) const {
    std::vector<std::string> out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) out.emplace_back(records.ID(i));
    return out;
  }

  mutable std::mutex mu;
  mutable CursorRecords records;
};

class ResultCursor final : public Cursor, public std::enable_shared_from_this<ResultCursor> {
 public:
  ResultCursor(std::shared_ptr<const Storage> storage, size_t begin, size_t end, CursorSource source,
               scribbet::LoggerPtr logger, bool own_logger)
      : storage_(std::move(storage)),
        begin_(begin),
        end_(end),
        original_count_(end - begin),
        source_(std::move(source)),
        logger_(std::move(logger)),
        own_logger_(own_logger) {}

  base::Result<std::vector<DocumentPtr>> AllDocs() override {
    std::shared_lock lk(mu_);
    return storage_->Docs(begin_, end_);
  }
  base::Result<std::vector<std::string>> AllIDs() override {
    std::shared_lock lk(mu_);
    return storage_->IDs(begin_, end_);
  }

  base::Status Batch(int n, const std::function<base::Status(const std::vector<DocumentPtr>&)>& fn) override {
    if (n <= 0) n = 100;
    SetPosition(-1);
    std::vector<DocumentPtr> buf;
    buf.reserve(static_cast<size_t>(n));
    for (;;) {
      auto doc = Advance("cursor.Batch");
      if (!doc) return base::Fail(doc.error());
      if (!*doc) break;
      buf.push_back(std::move(*doc));
      if (buf.size() == static_cast<size_t>(n)) {
        RETURN_IF_ERROR(fn(buf));
        buf.clear();
      }
    }
    if (!buf.empty()) RETURN_IF_ERROR(fn(buf));
    return StickyStatus();
  }

  base::Status Close() override {
    std::unique_lock lk(mu_);
    end_ = begin_;
    if (own_logger_ && logger_) logger_->Close();
    return base::Ok();
  }

  base::Result<int64_t> Count() override { return static_cast<int64_t>(original_count_); }

  base::Status Decode(nakku::Json& target) override {
    auto doc = Doc();
    if (!doc)
      return base::Fail(
          LogFailure("cursor.Decode", "cursor.position", WrapError(doc.error(), "failed to get document")));
    return (*doc)->Decode(target);
  }

  base::Result<DocumentPtr> Doc() override {
    std::shared_lock lk(mu_);
    if (position_ >= 0 && static_cast<size_t>(position_) < Size()) return storage_->Doc(begin_ + position_);
    lk.unlock();
    return base::Fail(LogFailure("cursor.Doc", "cursor.position", NewError(kOutOfBounds)));
  }

  base::Error Err() override {
    std::shared_lock lk(mu_);
    return err_;
  }

  CursorExportPtr Export() override;

  base::Result<CursorPtr> Filter(const std::function<base::Result<bool>(const DocumentPtr&)>& fn) override {
    std::shared_lock lk(mu_);
    CursorRecords out;
    for (size_t i = begin_; i < end_; ++i) {
      DocumentPtr doc = storage_->Doc(i);
      auto keep = fn(doc);
      if (!keep) {
        auto err = WrapError(keep.error(), "filter function error");
        return base::Fail(LogFailure("cursor.Filter", "callback.fn", err));
      }
      if (*keep) out.Add(storage_->records.ID(i), std::move(doc));
    }
    return Derived(std::move(out));
  }

  base::Status ForEach(const std::function<base::Status(const DocumentPtr&)>& fn) override {
    SetPosition(-1);
    for (;;) {
      auto doc = Advance("cursor.ForEach");
      if (!doc) return base::Fail(doc.error());
      if (!*doc) break;
      RETURN_IF_ERROR(fn(*doc));
    }
    return StickyStatus();
  }

  bool HasNext() override {
    std::shared_lock lk(mu_);
    return position_ < static_cast<int64_t>(Size()) - 1;
  }
  bool HasPrevious() override {
    std::shared_lock lk(mu_);
    return position_ > 0;
  }

  base::Result<std::string> ID() override { return IDFor("cursor.ID"); }

  base::Result<bool> IsEmpty() override {
    std::shared_lock lk(mu_);
    return Size() == 0;
  }

  base::Result<std::string> JSON() override {
    auto doc = Doc();
    if (!doc)
      return base::Fail(
          LogFailure("cursor.JSON", "cursor.position", WrapError(doc.error(), "failed to get document")));
    return (*doc)->JSON();
  }

  base::Result<CursorPtr> Limit(int64_t n) override {
    if (n <= 0) return shared_from_this();
    std::shared_lock lk(mu_);
    size_t k = std::min<size_t>(static_cast<size_t>(n), Size());
    return Window(begin_, begin_ + k);
  }

  base::Result<DocumentMap> Map() override {
    auto doc = Doc();
    if (!doc)
      return base::Fail(
          LogFailure("cursor.Map", "cursor.position", WrapError(doc.error(), "failed to get document")));
    return (*doc)->Map();
  }

  std::string MustID() override {
    auto id = IDFor("cursor.MustID");
    if (!id) {
      logger_->Err()
          .Svc("ostreldb")
          .Str("DB", source_.db_name)
          .Str("Coll", source_.collection)
          .Fn("cursor.MustID")
          .Tag("cursor.position")
          .Error(id.error())
          .Comment("WILL PANIC: use ID() instead of MustID() in production code")
          .Write();
      throw std::runtime_error(id.error().message());
    }
    return *id;
  }

  bool Next() override {
    std::unique_lock lk(mu_);
    if (ctx_ && ctx_->Done()) {
      err_ = ctx_->Err();
      return false;
    }
    if (position_ < static_cast<int64_t>(Size()) - 1) {
      ++position_;
      return true;
    }
    return false;
  }

  bool Previous() override {
    std::unique_lock lk(mu_);
    if (ctx_ && ctx_->Done()) {
      err_ = ctx_->Err();
      return false;
    }
    if (position_ > 0) {
      --position_;
      return true;
    }
    return false;
  }

  base::Status Rewind() override {
    SetPosition(-1);
    return base::Ok();
  }
  base::Status RewindToEnd() override {
    std::unique_lock lk(mu_);
    position_ = static_cast<int64_t>(Size());
    return base::Ok();
  }

  base::Result<CursorPtr> Skip(int64_t n) override {
    if (n <= 0) return shared_from_this();
    std::shared_lock lk(mu_);
    size_t k = std::min<size_t>(static_cast<size_t>(n), Size());
    return Window(begin_ + k, end_);
  }

  base::Result<CursorPtr> SortBy(const std::string& field, SortOrder order) override {
    std::shared_lock lk(mu_);
    struct Row {
      DocumentPtr doc;
      std::string_view id;
      Value key;
    };
    std::vector<Row> rows;
    rows.reserve(Size());
    for (size_t i = begin_; i < end_; ++i) {
      DocumentPtr doc = storage_->Doc(i);
      DocumentMap m = doc->Map();
      rows.push_back({std::move(doc), storage_->records.ID(i), sortKey(FieldAt(m, field), order)});
    }
    std::stable_sort(rows.begin(), rows.end(), [order](const Row& a, const Row& b) {
      int c = compareValues(a.key, b.key);
      return order == SortOrder::Ascending ? c < 0 : c > 0;
    });
    CursorRecords out;
    for (auto& r : rows) out.Add(r.id, std::move(r.doc));
    return Derived(std::move(out));
  }

  CursorPtr WithContext(const base::ContextPtr& ctx) override {
    std::unique_lock lk(mu_);
    ctx_ = ctx;
    return shared_from_this();
  }

  // For the export view: the documents and ids under the shared lock.
  template <typename Fn>
  auto ReadLocked(Fn&& fn) {
    std::shared_lock lk(mu_);
    return fn(storage_->Docs(begin_, end_), storage_->IDs(begin_, end_));
  }

  base::Error LogFailure(std::string_view fn, std::string_view tag, const base::Error& err) {
    logger_->Err()
        .Svc("ostreldb")
        .Str("DB", source_.db_name)
        .Str("Coll", source_.collection)
        .Fn(fn)
        .Tag(tag)
        .Error(err)
        .Write();
    return err;
  }

 private:
  size_t Size() const { return end_ - begin_; }

  void SetPosition(int64_t p) {
    std::unique_lock lk(mu_);
    position_ = p;
  }

  base::Status StickyStatus() {
    std::shared_lock lk(mu_);
    if (!err_.ok()) return base::Fail(err_);
    return base::Ok();
  }

  // One step of ForEach and Batch: the next document, or null at the end.
  base::Result<DocumentPtr> Advance(std::string_view fn) {
    int64_t p;
    {
      std::unique_lock lk(mu_);
      if (position_ >= static_cast<int64_t>(Size()) - 1) return DocumentPtr();
      p = ++position_;
    }
    std::shared_lock lk(mu_);
    if (p < 0 || static_cast<size_t>(p) >= Size()) {
      lk.unlock();
      return base::Fail(LogFailure(fn, "cursor.position", NewError(kOutOfBounds)));
    }
    return storage_->Doc(begin_ + p);
  }

  base::Result<std::string> IDFor(std::string_view fn) {
    std::shared_lock lk(mu_);
    if (position_ >= 0 && static_cast<size_t>(position_) < Size()) return storage_->ID(begin_ + position_);
    lk.unlock();
    return base::Fail(LogFailure(fn, "cursor.position", NewError(kOutOfBounds)));
  }

  CursorPtr Derived(CursorRecords out) {
    size_t n = out.size();
    return std::make_shared<ResultCursor>(std::make_shared<Storage>(std::move(out)), 0, n, source_, logger_, false);
  }
  CursorPtr Window(size_t b, size_t e) {
    return std::make_shared<ResultCursor>(storage_, b, e, source_, logger_, false);
  }

  static Value FieldAt(const DocumentMap& m, std::string_view path) {
    const ostrel::Map* cur = &m;
    for (;;) {
      size_t dot = path.find('.');
      std::string_view part = path.substr(0, dot);
      auto it = cur->find(part);
      if (it == cur->end()) return Value();
      if (dot == std::string_view::npos) return it->second;
      cur = it->second.get_if<ostrel::Map>();
      if (!cur) return Value();
      path.remove_prefix(dot + 1);
    }
  }

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Storage> storage_;
  size_t begin_;
  size_t end_;
  const size_t original_count_;
  CursorSource source_;
  scribbet::LoggerPtr logger_;
  bool own_logger_;
  base::ContextPtr ctx_;
  int64_t position_ = -1;
  base::Error err_;
};

class CursorExportView final : public CursorExport {
 public:
  explicit CursorExportView(std::shared_ptr<ResultCursor> c) : c_(std::move(c)) {}

  base::Status Decode(nakku::Json& target) override {
    auto text = MapsJSON();
    if (!text) return base::Fail(c_->LogFailure("cursor.Decode", "json.Marshal", text.error()));
    auto j = nakku::DecodeJSON(*text);
    if (!j) {
      return base::Fail(c_->LogFailure("cursor.Decode", "json.Unmarshal",
                                       WrapError(j.error(), "failed to unmarshal JSON into target object")));
    }
    target = std::move(*j);
    return base::Ok();
  }

  base::Result<ExportedCursor> FullCursor() override {
    return c_->ReadLocked([](std::vector<DocumentPtr> docs, std::vector<std::string> ids) {
      ExportedCursor out;
      for (const auto& d : docs) out.Docs.push_back(d->Export());
      out.DocIDs = std::move(ids);
      return out;
    });
  }

  base::Result<std::vector<std::string>> JSON() override {
    return c_->ReadLocked([](std::vector<DocumentPtr> docs, std::vector<std::string>) {
      std::vector<std::string> out;
      for (const auto& d : docs) out.push_back(d->JSON());
      return out;
    });
  }

  base::Result<std::string> JSONPretty() override {
    auto text = MapsJSON();
    if (!text) return base::Fail(c_->LogFailure("cursor.JSONPretty", "json.MarshalIndent", text.error()));
    auto j = nakku::DecodeJSON(*text);
    if (!j) {
      return base::Fail(c_->LogFailure("cursor.JSONPretty", "json.MarshalIndent",
                                       WrapError(j.error(), "failed to marshal documents to JSON")));
    }
    try {
      return j->dump(2);
    } catch (const std::exception& e) {
      return base::Fail(
          c_->LogFailure("cursor.JSONPretty", "json.MarshalIndent",
                         WrapError(base::Error(e.what()), "failed to marshal documents to JSON")));
    }
  }

 private:
  // The field maps of every document as one compact JSON array, keys in ascending order.
  base::Result<std::string> MapsJSON() {
    List maps = c_->ReadLocked([](std::vector<DocumentPtr> docs, std::vector<std::string>) {
      List out;
      for (const auto& d : docs) out.emplace_back(d->Map());
      return out;
    });
    auto text = EncodeValueJSON(Value(std::move(maps)));
    if (!text) return base::Fail(WrapError(text.error(), "failed to marshal documents to JSON"));
    return text;
  }

  std::shared_ptr<ResultCursor> c_;
};

CursorExportPtr ResultCursor::Export() {
  return std::make_shared<CursorExportView>(shared_from_this());
}

}  // namespace

void CursorRecords::Add(std::string_view id, DocumentPtr doc) {
  char* p = Room(id.size());
  if (!id.empty()) std::memcpy(p, id.data(), id.size());
  entries_.push_back({{p, id.size()}, {}});
  docs_.resize(entries_.size());
  docs_.back() = std::move(doc);
}

void CursorRecords::AddRecord(std::string_view id, std::string_view record) {
  char* p = Room(id.size() + record.size());
  if (!id.empty()) std::memcpy(p, id.data(), id.size());
  std::memcpy(p + id.size(), record.data(), record.size());
  entries_.push_back({{p, id.size()}, {p + id.size(), record.size()}});
}

char* CursorRecords::Room(size_t n) {
  // Blocks grow from 4 KiB to 1 MiB, so a short result takes little and a long one few blocks.
  constexpr size_t kFirstBlock = 4 << 10, kLargestBlock = 1 << 20;
  if (n > left_) {
    next_block_ = next_block_ == 0 ? kFirstBlock : std::min(next_block_ * 2, kLargestBlock);
    size_t size = std::max(next_block_, n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* p = free_;
  free_ += n;
  left_ -= n;
  return p;
}

const DocumentPtr& CursorRecords::Doc(size_t i) {
  if (docs_.size() < entries_.size()) docs_.resize(entries_.size());
  DocumentPtr& d = docs_[i];
  if (!d && !entries_[i].record.empty()) {
    // Only records that ScanCanonicalRecord took are kept, so this reading succeeds; the general
    // reader stands behind it all the same.
    auto doc = DecodeStoredRecord(entries_[i].record);
    d = doc ? std::move(*doc) : std::make_shared<document>();
  }
  return d;
}

CursorPtr NewCursor(CursorRecords records, CursorSource source, scribbet::LoggerPtr logger) {
  bool own = false;
  if (!logger) {
    logger = scribbet::NewDiscard();
    own = true;
  }
  size_t n = records.size();
  auto storage = std::make_shared<Storage>(std::move(records));
  return std::make_shared<ResultCursor>(std::move(storage), 0, n, std::move(source), std::move(logger), own);
}

CursorPtr NewCursor(std::vector<DocumentPtr> docs, std::vector<std::string> ids, CursorSource source,
                    scribbet::LoggerPtr logger) {
  CursorRecords records;
  records.ReserveDocs(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) records.Add(i < ids.size() ? ids[i] : std::string_view(), std::move(docs[i]));
  return NewCursor(std::move(records), std::move(source), std::move(logger));
}

}  // namespace ostrel::db
