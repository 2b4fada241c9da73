// Export and import of whole databases or chosen collections as JSON lines of store records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/json_text.h"
#include "nakku/durable_file.h"
#include "ostrel/db/docs/archive_io.h"
#include "ostrel/db/docs/collection_batch.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/json_path.h"
#include "ostrel/db/keys.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

// Byte between the parts of a store key. The prefixes in Export spell the same byte out as "\x1F",
// so a change here has to be made there too.
constexpr char kKeySep = '\x1F';

// Splits a key at each separator: "d\x1Fusers\x1Fu1" gives "d", "users", "u1". Empty parts are
// kept and there is at least one part even for an empty key, so Classify may read parts[0]
// unchecked. The views point into key, which has to outlive them.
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

// Upper end of the key range that starts with p. A key that continues p sorts below p + 0xFF as
// long as its next byte is less than 0xFF, and UTF-8 text never contains that byte.
std::string Upper(std::string p) {
  p.push_back('\xFF');
  return p;
}

// Where the export goes: the path, or for a link to a regular file the file it names (so the
// link stays). Anything else that exists there (a device, a pipe, a folder) is refused: the
// export is renamed over its target, which would put a regular file in that thing's place.
base::Result<std::string> ExportTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return base::Fail(base::Error::FromErrno(errno, "stat", path));
  }
  if (S_ISREG(st.st_mode)) return path;
  // lstat described the link itself; this stat follows it and overwrites st, so the second S_ISREG
  // looks at what the link names. A dangling link fails the stat and is refused below.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::error_code ec;
    auto named = std::filesystem::canonical(path, ec);
    if (!ec) return named.string();
  }
  return base::Fail(base::Errorf("{} exists and is not a regular file", path));
}

// The export is written inside a private folder beside its destination and renamed over it
// only when complete; the zipped form is built there from the plain lines.
class TempOut {
 public:
  // Call order: Open, any number of Write calls, then one of Finish or FinishZip. The destination
  // keeps its old content until the rename in Replace, so an export abandoned before that leaves
  // it as it was.
  explicit TempOut(std::string dest) : dest_(std::move(dest)) {}
  ~TempOut() {
    if (fd_ >= 0) ::close(fd_);
    // Runs after success as well: in the zipped form the plain lines are still in the folder and
    // are deleted here.
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  base::Status Open() {
    auto parent = std::filesystem::path(dest_).parent_path();
    // The folder sits in the destination's own directory because rename cannot cross file systems.
    // A bare file name has an empty parent path, which stands for the current directory.
    std::string tmpl =
        ((parent.empty() ? std::filesystem::path(".") : parent) / ".ostrel-export-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {  // mode 0700
      return base::Fail(
          NewError("failed to create destination file", base::Error::FromErrno(errno, "export")));
    }
    // Set before the file is opened, so the destructor removes the folder even if that open fails.
    dir_ = tmpl;
    lines_ = dir_ + "/export.jsonl";
    fd_ = ::open(lines_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      return base::Fail(
          NewError("failed to create destination file", base::Error::FromErrno(errno, "export")));
    }
    return base::Ok();
  }
  base::Status Write(std::string_view data) {
    buf_.append(data);
    // Gathers small lines into writes of at least 4 MiB (4 << 20 = 4194304 bytes). What stays
    // below that is written by CloseLines, so data is complete on disk only after one of the
    // finish calls.
    return buf_.size() >= (4 << 20) ? Flush() : base::Ok();
  }
  // Plain form: the lines file itself becomes the destination.
  base::Status Finish() {
    RETURN_IF_ERROR(CloseLines());
    return Replace(lines_);
  }
  // Zipped form: one deflated entry "export.jsonl", AES-256 when password is not empty.
  base::Status FinishZip(const std::string& password) {
    RETURN_IF_ERROR(CloseLines());
    std::string zip = dir_ + "/export.zip";
    if (auto st = WriteSingleEntryZip(zip, "export.jsonl", lines_, password); !st)
      return base::Fail(NewError("failed to close zip writer", st.error()));
    // The rename carries the mode along with the file, so the zip gets the same owner-only mode as
    // the plain form before it takes the destination's name.
    if (::chmod(zip.c_str(), 0600) != 0)
      return base::Fail(NewError("failed to close zip writer", base::Error::FromErrno(errno, "chmod")));
    return Replace(zip);
  }

 private:
  base::Status CloseLines() {
    // Order matters: buffered bytes go out first, then fsync puts the content on disk before
    // Replace gives it the final name. Otherwise a power cut could leave the destination's name on
    // an incomplete file.
    RETURN_IF_ERROR(Flush());
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return base::Fail(
          NewError("failed to write destination file", base::Error::FromErrno(errno, "export")));
    }
    // Tells the destructor that the descriptor is already closed; closing the number again could
    // hit a file opened since.
    fd_ = -1;
    return base::Ok();
  }
  base::Status Replace(const std::string& done) {
    if (::rename(done.c_str(), dest_.c_str()) != 0) {
      return base::Fail(
          NewError("failed to replace destination file", base::Error::FromErrno(errno, "export")));
    }
    // The new name lasts a power cut only once the folder is synced.
    if (auto st = nakku::SyncParentFolder(dest_); !st) {
      return base::Fail(NewError("failed to replace destination file", st.error()));
    }
    return base::Ok();
  }
  base::Status Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      // write may take fewer bytes than offered, so the loop goes on from off. An interrupted call
      // (EINTR) wrote nothing and is repeated.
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
  std::string dir_;
  std::string lines_;
  int fd_ = -1;
  std::string buf_;
};

std::string Line(std::string_view key, std::string_view value) {
  std::string line = R"({"_id":)";
  base::AppendJSONString(line, key, true);
  if (!value.empty()) {
    line += R"(,"doc":)";
    line += value;
  }
  line += "}\n";
  return line;
}

}  // namespace

// Walks the chosen key ranges of the store and writes one line per record into a TempOut, which
// takes the target's place at the end. With no collections named, the whole ranges for documents,
// indices, index metadata and collection metadata are walked; otherwise the same four kinds for
// each name. The database metadata record follows in both cases.
base::Status DatabaseImpl::Export(const base::ContextPtr& ctx, const std::string& path, bool zip,
                                  const std::string& password, const std::vector<std::string>& collections) {
  if (closed()) return base::Fail(ErrEngineClosed);
  // A password would protect nothing in a plain file: refuse rather than drop it.
  if (!zip && !password.empty()) return base::Fail(NewError("a password needs a zipped export"));
  auto fail = [&](const base::Error& e, std::string msg) {
    auto err = WrapError(e, "{}", msg);
    LogErr("Export", "export", err).Write();
    return base::Fail(err);
  };
  auto target = ExportTarget(path);
  if (!target) return fail(NewError("failed to create destination file", target.error()), "");
  TempOut out(std::move(*target));
  if (auto st = out.Open(); !st) return fail(st.error(), "");
  // Keys already exported, so that a record reached by two walks gives one line. It holds a copy
  // of each written key, and its memory grows with the number of records.
  std::set<std::string> written;
  // Exports the keys between lo and hi. A non-empty coll keeps just the keys whose part number
  // coll_part, counted from 0, equals it. Returning true from the callback moves on to the next
  // key, an error ends the walk.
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
          // A document that is not valid JSON fails the export, because leaving it out would lose
          // data unnoticed. In the other ranges such a record is passed over.
          if (docs) return base::Fail(compact.error());
          return true;
        }
        value = std::move(*compact);
      }
      RETURN_IF_ERROR(out.Write(Line(k, value)));
      return true;
    });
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
    // A collection named twice is walked once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& n : names) {
      std::string p = CollDocPrefix(n);
      if (auto st = walk(p, Upper(p), true, {}, 0); !st)
        return fail(st.error(), "failed to export documents for collection " + n);
      // The separator after the name ends the match: without it "users" would also take the
      // entries of "users2".
      std::string ix = "ix\x1F" + n + kKeySep;
      if (auto st = walk(ix, Upper(ix), false, {}, 0); !st)
        return fail(st.error(), "failed to export indices for collection " + n);
      // Exactly this collection's index metadata, not every key that holds its name.
      if (auto st = walk("im\x1F", Upper("im\x1F"), false, n, 1); !st)
        return fail(st.error(), "failed to export index metadata for collection " + n);
      // The key followed by a zero byte is the smallest key greater than it, so this range covers
      // that one record. The database metadata below is read the same way.
      std::string c = CollMetaKey(n);
      if (auto st = walk(c, c + '\0', false, {}, 0); !st)
        return fail(st.error(), "failed to export collection metadata for " + n);
    }
  }
  if (auto st = walk(std::string(kMetadataKey), std::string(kMetadataKey) + '\0', false, {}, 0); !st)
    return fail(st.error(), "failed to export database metadata");
  if (zip) {
    if (auto st = out.FinishZip(password); !st) return fail(st.error(), "failed to write zipped export");
  } else if (auto st = out.Finish(); !st) {
    return fail(st.error(), "failed to close destination file");
  }
  return base::Ok();
}

namespace {

// One line of an export: its store key and its value's JSON text.
struct ImportLine {
  std::string key;
  std::string doc;
};

// Members other than "_id" and "doc" are ignored. An "_id" that is not a string counts as absent,
// so the line is refused for lack of a store key. The number n serves the error text.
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
      // The raw text is kept rather than a parsed value, so large integers keep their digits.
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
    // Exactly three parts: "d", collection, id.
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) return bad("document key");
    auto doc = DecodeStoredDocument(l.doc);
    if (!doc) return bad("document record");
    // Import stores the document through its own JSON, not under the line's key, so the two ids
    // must agree or the record would land under a different id than the line claims.
    if ((*doc)->ID() != parts[2]) return bad("document id differs from its key");
    return Wanted{Wanted::Doc, std::string(parts[1]), std::string(parts[2])};
  }
  if (parts[0] == "im") {
    if (parts.size() < 3 || parts[1].empty() || !IsValidJSON(l.doc)) return bad("index metadata");
    return Wanted{Wanted::IndexMeta, std::string(parts[1]), {}};
  }
  return Wanted{};
}

// The import's lines: the plain file, or the entry "export.jsonl" of a zipped export.
struct ImportSource {
  std::string path;
  bool zipped = false;
  std::string password;
};

base::Result<LineReader> OpenPlainLines(const std::string& path) {
  auto lines = OpenFileLines(path);
  if (!lines) return base::Fail(NewError("failed to open source file", lines.error()));
  return lines;
}

base::Result<LineReader> OpenZippedLines(const std::string& path, const std::string& password) {
  auto archive = ZipArchive::Open(path);
  if (!archive) return base::Fail(NewError("failed to open ZIP file", archive.error()));
  const ZipArchive::Entry* found = nullptr;
  for (const auto& e : (*archive)->Entries()) {
    // The full entry name has to match, so "x/export.jsonl" in a folder is not accepted.
    if (e.name == "export.jsonl") {
      found = &e;
      break;
    }
  }
  if (found == nullptr) return base::Fail(NewError("no export.jsonl found in ZIP file"));
  // A password is applied whether or not the entry is marked encrypted: a password meant for
  // an encrypted export must not silently read a plain one.
  if (!password.empty() && !found->encrypted) {
    return base::Fail(
        NewError("failed to open export.jsonl from ZIP", base::Error("entry is not encrypted")));
  }
  auto entry = (*archive)->OpenEntry(*found, password);
  if (!entry) return base::Fail(NewError("failed to open export.jsonl from ZIP", entry.error()));
  // The returned reader outlives this function. The lambda shares ownership of the archive and the
  // entry, which keeps both alive for as long as lines are read.
  std::shared_ptr<ZipArchive> owner(std::move(*archive));
  std::shared_ptr<ZipEntry> reader(std::move(*entry));
  return LineReader([owner, reader](char* buf, size_t n) { return reader->Read(buf, n); });
}

// Calls fn for each non-empty line with its number (blank lines count).
base::Status ForEachLine(const ImportSource& src,
                         const std::function<base::Status(std::string_view, int64_t)>& fn) {
  auto lines = src.zipped ? OpenZippedLines(src.path, src.password) : OpenPlainLines(src.path);
  if (!lines) return base::Fail(lines.error());
  std::string text;
  for (int64_t n = 1;; ++n) {
    auto more = lines->Next(text);
    if (!more)
      return base::Fail(NewError(fmt::format("failed to read line {} from source file", n), more.error()));
    if (!*more) return base::Ok();
    if (text.empty()) continue;
    RETURN_IF_ERROR(fn(text, n));
  }
}

}  // namespace

// Reads the source twice. The first pass checks each line, gathers index metadata and notes which
// collections have documents; the second writes the documents. In between come the drops and the
// index definitions. Documents are thus not collected in memory between the passes, and a
// malformed line is reported before the database is touched.
base::Status DatabaseImpl::Import(const base::ContextPtr& ctx, const std::string& path,
                                  const std::string& password, bool replace,
                                  const std::vector<std::string>& collections) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto fail = [&](const base::Error& e) {
    LogErr("Import", "import", e).Write();
    return base::Fail(e);
  };
  auto zipped = IsZipFile(path);
  if (!zipped) return fail(zipped.error());
  if (!*zipped && !password.empty()) return fail(NewError("a password needs a zipped export"));
  const ImportSource src{path, *zipped, password};
  // An empty list selects all collections.
  std::set<std::string> only(collections.begin(), collections.end());
  auto selected = [&](const std::string& c) { return only.empty() || only.contains(c); };

  // First pass: every line must be sound before anything changes.
  std::map<std::string, std::string> index_meta;
  std::set<std::string> doc_colls;
  auto checked = ForEachLine(src, [&](std::string_view text, int64_t n) -> base::Status {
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
    // Drops just the selected collections that have documents in the file; others in the database
    // stay.
    for (const auto& c : doc_colls) {
      if (auto st = DropCollection(c); !st)
        return fail(WrapError(st.error(), "failed to drop collection {}", c));
    }
  }
  // Definitions go in ahead of the documents, because the batches derive index entries while they
  // take documents in. The invalidation has to follow these writes, which go straight to the
  // engine and past indexes_.
  for (const auto& [key, value] : index_meta) {
    if (auto st = engine_->Put(ctx, key, value); !st)
      return fail(WrapError(st.error(), "failed to store index metadata"));
  }
  indexes_->InvalidateAll();
  std::map<std::string, BatchPtr> batches;
  auto applied = ForEachLine(src, [&](std::string_view text, int64_t n) -> base::Status {
    if (n % 1000 == 0 && ctx->Done()) return base::Fail(ctx->Err());
    ASSIGN_OR_RETURN(auto line, ParseLine(text, n));
    ASSIGN_OR_RETURN(auto w, Classify(line, n));
    if (w.kind != Wanted::Doc || !selected(w.coll)) return base::Ok();
    // One batch per collection, created at its first document, so lines of different collections
    // may be mixed in any order.
    auto& b = batches[w.coll];
    if (!b) {
      RETURN_IF_ERROR(NewCollection(w.coll));
      ASSIGN_OR_RETURN(b, NewCollBatch(ctx, shared_from_this(), w.coll, 1000));
    }
    ASSIGN_OR_RETURN(auto doc, DecodeStoredDocument(line.doc));
    auto opts = std::make_shared<setOptions>();
    // Expiry and extended metadata are not part of the document's JSON, so they are handed over
    // separately; otherwise SetJSON would not see them.
    opts->KeepExpiry(doc->Metadata().Expiration);
    if (!doc->ExtendedMetadata().empty()) opts->WithExtMetaJSON(doc->ExtendedMetadata());
    auto id = b->SetJSON(opts, doc->JSON());
    if (!id) return base::Fail(WrapError(id.error(), "failed to add record to batch at line {}", n));
    return base::Ok();
  });
  base::Status committed = base::Ok();
  // If the second pass failed, each batch is rolled back. Otherwise all are committed, even after
  // one fails, and the first failure is the one reported.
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
  // Without replace, a collection can hold older documents that the batches never touched, while
  // the file may have brought new index definitions for it.
  if (!index_meta.empty()) {
    for (const auto& c : doc_colls) (void)indexes_->RebuildIndices(ctx, c, std::chrono::nanoseconds(0));
  }
  return base::Ok();
}

}  // namespace ostrel::db::docs
