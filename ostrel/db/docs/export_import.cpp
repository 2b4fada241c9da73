// Export and import of whole databases or chosen collections as JSON lines of store records.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ostrel/db/docs/collection_batch.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/docs/db_support.h"
#include "ostrel/db/json_path.h"
#include "ostrel/db/keys.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"

namespace ostrel::db {
namespace {

constexpr char kKeySep = '\x1F';

std::vector<std::string_view> KeyParts(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = key.find(kKeySep, start);
    parts.push_back(key.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Upper(std::string p) {
  p.push_back('\xFF');
  return p;
}

// The export file is written beside its destination and renamed over it only when complete.
class TempOut {
 public:
  explicit TempOut(const std::string& dest) : dest_(dest) {}
  ~TempOut() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  base::Status Open() {
    auto dir = std::filesystem::path(dest_).parent_path();
    tmp_ = ((dir.empty() ? std::filesystem::path(".") : dir) / ".ostrel-export-XXXXXX").string();
    fd_ = ::mkstemp(tmp_.data());  // mode 0600
    if (fd_ < 0) {
      tmp_.clear();
      return base::Fail(
          NewError("failed to create destination file", base::Error::FromErrno(errno, "export")));
    }
    return base::Ok();
  }
  base::Status Write(std::string_view data) {
    buf_.append(data);
    return buf_.size() >= (4 << 20) ? Flush() : base::Ok();
  }
  base::Status Finish() {
    RETURN_IF_ERROR(Flush());
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return base::Fail(
          NewError("failed to write destination file", base::Error::FromErrno(errno, "export")));
    }
    fd_ = -1;
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) {
      return base::Fail(
          NewError("failed to replace destination file", base::Error::FromErrno(errno, "export")));
    }
    tmp_.clear();
    return base::Ok();
  }

 private:
  base::Status Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(
            NewError("failed to write destination file", base::Error::FromErrno(errno, "export")));
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return base::Ok();
  }
  std::string dest_;
  std::string tmp_;
  int fd_ = -1;
  std::string buf_;
};

std::string Line(std::string_view key, std::string_view value) {
  std::string line =
      R"({"_id":)" +
      nakku::Json(std::string(key)).dump(-1, ' ', false, nakku::Json::error_handler_t::replace);
  if (!value.empty()) {
    line += R"(,"doc":)";
    line += value;
  }
  line += "}\n";
  return line;
}

}  // namespace

base::Status DatabaseImpl::Export(const base::ContextPtr& ctx_in, const std::string& path, bool zip,
                                  const std::string& password, const std::vector<std::string>& collections) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto ctx = ctx_in ? ctx_in : base::Context::Background();
  if (zip) return base::Fail(NewError("zipped export is not available in this build"));
  // A password would protect nothing in a plain file: refuse rather than drop it.
  if (!password.empty()) return base::Fail(NewError("a password needs a zipped export"));
  TempOut out(path);
  RETURN_IF_ERROR(out.Open());
  std::set<std::string> written;
  auto walk = [&](const std::string& lo, const std::string& hi, bool docs, std::string_view coll,
                  size_t coll_part) -> base::Status {
    return engine_->Iterate(ctx, lo, hi, [&](std::string_view k, std::string_view v) -> base::Result<bool> {
      if (!coll.empty()) {
        auto parts = KeyParts(k);
        if (parts.size() <= coll_part || parts[coll_part] != coll) return true;
      }
      if (!written.insert(std::string(k)).second) return true;
      std::string value(v);
      if (!value.empty()) {
        auto compact = CompactJSON(value);
        if (!compact) {
          if (docs) return base::Fail(compact.error());
          return true;
        }
        value = std::move(*compact);
      }
      RETURN_IF_ERROR(out.Write(Line(k, value)));
      return true;
    });
  };
  auto fail = [&](const base::Error& e, std::string msg) {
    auto err = WrapError(e, "{}", msg);
    LogErr("Export", "export", err).Write();
    return base::Fail(err);
  };
  std::vector<std::string> names(collections.begin(), collections.end());
  if (names.empty()) {
    if (auto st = walk("d\x1F", Upper("d\x1F"), true, {}, 0); !st)
      return fail(st.error(), "failed to export all documents");
    if (auto st = walk("ix\x1F", Upper("ix\x1F"), false, {}, 0); !st)
      return fail(st.error(), "failed to export indices");
    if (auto st = walk("im\x1F", Upper("im\x1F"), false, {}, 0); !st)
      return fail(st.error(), "failed to export index metadata");
    if (auto st = walk("c\x1F", Upper("c\x1F"), false, {}, 0); !st)
      return fail(st.error(), "failed to export collection metadata");
  } else {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& n : names) {
      std::string p = CollDocPrefix(n);
      if (auto st = walk(p, Upper(p), true, {}, 0); !st)
        return fail(st.error(), "failed to export documents for collection " + n);
      std::string ix = "ix\x1F" + n + kKeySep;
      if (auto st = walk(ix, Upper(ix), false, {}, 0); !st)
        return fail(st.error(), "failed to export indices for collection " + n);
      // Exactly this collection's index metadata, not every key that holds its name.
      if (auto st = walk("im\x1F", Upper("im\x1F"), false, n, 1); !st)
        return fail(st.error(), "failed to export index metadata for collection " + n);
      std::string c = CollMetaKey(n);
      if (auto st = walk(c, c + '\0', false, {}, 0); !st)
        return fail(st.error(), "failed to export collection metadata for " + n);
    }
  }
  if (auto st = walk(std::string(kMetadataKey), std::string(kMetadataKey) + '\0', false, {}, 0); !st)
    return fail(st.error(), "failed to export database metadata");
  if (auto st = out.Finish(); !st) return fail(st.error(), "failed to close destination file");
  return base::Ok();
}

namespace {

// One line of an export: its store key and its value's JSON text.
struct ImportLine {
  std::string key;
  std::string doc;
};

base::Result<ImportLine> ParseLine(std::string_view text, int64_t n) {
  auto members = ReadObjectMembers(text);
  if (!members) return base::Fail(WrapError(members.error(), "failed to parse JSON at line {}", n));
  ImportLine line;
  bool have_key = false;
  for (auto& m : *members) {
    if (m.key == "_id" && m.kind == JsonKind::String) {
      line.key = GetJSONPath(text, "_id").str;
      have_key = true;
    } else if (m.key == "doc") {
      line.doc = std::move(m.raw);
    }
  }
  if (!have_key || line.key.empty()) return base::Fail(NewError(fmt::format("line {} has no store key", n)));
  return line;
}

// What the import takes from a line: a document (collection, id), index metadata, or nothing
// (counters, TTL records, index entries and collection records are derived, never copied).
struct Wanted {
  enum Kind { None, Doc, IndexMeta } kind = None;
  std::string coll;
  std::string id;
};

base::Result<Wanted> Classify(const ImportLine& l, int64_t n) {
  auto parts = KeyParts(l.key);
  auto bad = [&](std::string_view why) {
    return base::Fail(NewError(fmt::format("malformed record at line {}: {}", n, why)));
  };
  if (parts[0] == "d") {
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) return bad("document key");
    auto doc = DecodeStoredDocument(l.doc);
    if (!doc) return bad("document record");
    if ((*doc)->ID() != parts[2]) return bad("document id differs from its key");
    return Wanted{Wanted::Doc, std::string(parts[1]), std::string(parts[2])};
  }
  if (parts[0] == "im") {
    if (parts.size() < 3 || parts[1].empty() || !IsValidJSON(l.doc)) return bad("index metadata");
    return Wanted{Wanted::IndexMeta, std::string(parts[1]), {}};
  }
  return Wanted{};
}

// Calls fn for each non-empty line with its number.
base::Status ForEachLine(const std::string& path,
                         const std::function<base::Status(std::string_view, int64_t)>& fn) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return base::Fail(NewError("failed to open source file", base::Error::FromErrno(errno, "open", path)));
  std::string text;
  int64_t n = 0;
  while (std::getline(in, text)) {
    ++n;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    RETURN_IF_ERROR(fn(text, n));
  }
  if (in.bad()) return base::Fail(NewError(fmt::format("failed to read line {} from source file", n + 1)));
  return base::Ok();
}

}  // namespace

base::Status DatabaseImpl::Import(const base::ContextPtr& ctx_in, const std::string& path,
                                  const std::string& password, bool replace,
                                  const std::vector<std::string>& collections) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto ctx = ctx_in ? ctx_in : base::Context::Background();
  auto fail = [&](const base::Error& e) {
    LogErr("Import", "import", e).Write();
    return base::Fail(e);
  };
  {
    std::ifstream head(path, std::ios::binary);
    if (!head)
      return fail(NewError("failed to open source file", base::Error::FromErrno(errno, "open", path)));
    char magic[4] = {};
    head.read(magic, 4);
    if (head.gcount() < 4) return fail(NewError("failed to read file header", base::Error("EOF")));
    if (std::string_view(magic, 4) == std::string_view("PK\x03\x04", 4))
      return fail(NewError("zipped export is not available in this build"));
  }
  if (!password.empty()) return fail(NewError("a password needs a zipped export"));
  std::set<std::string> only(collections.begin(), collections.end());
  auto selected = [&](const std::string& c) { return only.empty() || only.contains(c); };

  // First pass: every line must be sound before anything changes.
  std::map<std::string, std::string> index_meta;
  std::set<std::string> doc_colls;
  auto checked = ForEachLine(path, [&](std::string_view text, int64_t n) -> base::Status {
    if (n % 1000 == 0 && ctx->Done()) return base::Fail(ctx->Err());
    ASSIGN_OR_RETURN(auto line, ParseLine(text, n));
    ASSIGN_OR_RETURN(auto w, Classify(line, n));
    if (w.kind == Wanted::None || !selected(w.coll)) return base::Ok();
    if (w.kind == Wanted::IndexMeta)
      index_meta[line.key] = line.doc;
    else
      doc_colls.insert(w.coll);
    return base::Ok();
  });
  if (!checked) return fail(checked.error());

  // Then the changes: drops, index definitions, and the documents through collection batches
  // that derive their index entries, TTL records and counts.
  if (replace) {
    for (const auto& c : doc_colls) {
      if (auto st = DropCollection(c); !st)
        return fail(WrapError(st.error(), "failed to drop collection {}", c));
    }
  }
  for (const auto& [key, value] : index_meta) {
    if (auto st = engine_->Put(ctx, key, value); !st)
      return fail(WrapError(st.error(), "failed to store index metadata"));
  }
  if (auto admin = IndexAdministration()) admin->InvalidateAll();
  std::map<std::string, BatchPtr> batches;
  auto applied = ForEachLine(path, [&](std::string_view text, int64_t n) -> base::Status {
    if (n % 1000 == 0 && ctx->Done()) return base::Fail(ctx->Err());
    ASSIGN_OR_RETURN(auto line, ParseLine(text, n));
    ASSIGN_OR_RETURN(auto w, Classify(line, n));
    if (w.kind != Wanted::Doc || !selected(w.coll)) return base::Ok();
    auto& b = batches[w.coll];
    if (!b) {
      RETURN_IF_ERROR(NewCollection(w.coll));
      ASSIGN_OR_RETURN(b, NewCollBatch(ctx, shared_from_this(), w.coll, 1000));
    }
    ASSIGN_OR_RETURN(auto doc, DecodeStoredDocument(line.doc));
    auto opts = std::make_shared<setOptions>();
    opts->KeepExpiry(doc->Metadata().Expiration);
    if (!doc->ExtendedMetadata().empty()) opts->WithExtMetaJSON(doc->ExtendedMetadata());
    auto id = b->SetJSON(opts, doc->JSON());
    if (!id) return base::Fail(WrapError(id.error(), "failed to add record to batch at line {}", n));
    return base::Ok();
  });
  base::Status committed = base::Ok();
  for (auto& [c, b] : batches) {
    if (!applied) {
      (void)b->Rollback();
    } else if (auto st = b->Commit(); !st && committed) {
      committed = st;
    }
  }
  if (!applied) return fail(applied.error());
  if (!committed) return fail(WrapError(committed.error(), "failed to commit final batch"));
  StoreCollCounters();
  if (auto st = RefreshIndexesAfterReplace(ctx); !st) return fail(st.error());
  if (!index_meta.empty()) {
    if (auto admin = IndexAdministration()) {
      for (const auto& c : doc_colls) (void)admin->RebuildIndices(ctx, c, std::chrono::nanoseconds(0));
    }
  }
  return base::Ok();
}

}  // namespace ostrel::db
