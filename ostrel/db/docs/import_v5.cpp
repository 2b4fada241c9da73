/*
 * Replaces the contents of a document database with those of an old ZIP export. ImportOldV5 drives
 * it in two passes: the archive is unpacked into a temporary folder under size bounds, its
 * metadata and collection files are checked and its document lines are parsed once as a trial;
 * then the database is emptied and the same files are read again to fill it. Both passes go
 * through ParseV5Line, so a line is judged by the same rules when it is tried and when it is
 * stored. The trial must stay ahead of the emptying, because deleted data is not put back.
 */
#include "ostrel/db/docs/import_v5.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "nakku/json.h"
#include "ostrel/db/docs/database.h"
#include "ostrel/db/db_support.h"
#include "ostrel/db/json_path.h"
#include "ostrel/db/keys.h"
#include "ostrel/errors.h"
#include "ostrel/records_json.h"
#include "ostrel/time.h"
#include "ostrel/version.h"

namespace ostrel::db::docs {
namespace fs = std::filesystem;

namespace {

// Serves two purposes: the number of documents staged before FillFromV5 commits a write batch, and
// the distance in lines between context tests in ForEachV5Line.
constexpr int kBatchSize = 1000;

// A cleaned path strictly below root (both absolute).
bool IsBelow(const fs::path& root, const fs::path& target) {
  // Works on the text of the paths alone and does not look at the file system. With root /tmp/x,
  // the target /tmp/x/a gives "a" and passes, /tmp/y gives "../y" and fails, and /tmp/x itself
  // gives "." and fails. Whole path components are compared, so a file named "..a" still passes.
  auto rel = target.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// write may take fewer bytes than it was offered, so the loop moves on by what was taken until
// nothing is left; a call broken off by a signal is repeated.
base::Status WriteAllFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write"));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// Copies one entry into target, failing once it unpacks more than allowed.
base::Status CopyEntry(ZipEntry& in, const std::string& target, uint64_t allowed, uint64_t& total) {
  // O_TRUNC lets a later entry of the same name replace an earlier one, O_NOFOLLOW makes the open
  // fail when the last path component is a symbolic link, and mode 0600 keeps the file to its
  // owner.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Fail(NewError("failed to create output file for extraction",
                               base::Error::FromErrno(errno, "open", target)));
  std::string buf(1 << 16, '\0');
  base::Status st = base::Ok();
  // written covers this entry and total the whole archive; both count unpacked bytes as they
  // arrive, so the bound holds whatever size the entry declares.
  uint64_t written = 0;
  for (;;) {
    auto got = in.Read(buf.data(), buf.size());
    if (!got) {
      st = base::Fail(NewError("failed to copy file contents", got.error()));
      break;
    }
    if (*got == 0) break;
    written += *got;
    total += *got;
    // Tested before the write, so the chunk that crosses the bound does not reach the disk. With
    // allowed at 100000 and full reads of 65536 bytes, the first chunk is written and the second,
    // which brings written to 131072, ends the copy.
    if (written > allowed) {
      st =
          base::Fail(NewError("failed to copy file contents", base::Error("entry unpacks beyond its bound")));
      break;
    }
    if (auto w = WriteAllFd(fd, buf.data(), *got); !w) {
      st = base::Fail(NewError("failed to copy file contents", w.error()));
      break;
    }
  }
  ::close(fd);
  // Errors leave the loop by break instead of returning, so that the descriptor is closed on this
  // one path. A partly written file is left for the caller's TempFolder to remove.
  return st;
}

// Space open to unprivileged users in the file system that holds dir. A failed query gives 0,
// which ExtractV5Archive turns into a budget of 0, so the first file it would unpack is refused.
uint64_t FreeBytes(const std::string& dir) {
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return 0;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

// The temporary extraction folder, removed with everything in it on every way out.
class TempFolder {
 public:
  ~TempFolder() {
    if (path_.empty()) return;
    // The error_code form of remove_all does not throw on file system errors, which matters
    // because an exception leaving a destructor ends the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  base::Status Make() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and it
    // creates the folder with access for its owner alone. path_ is set after success, so a failure
    // leaves the destructor nothing to remove.
    std::string tmpl = (fs::temp_directory_path() / "ostreldb_v5import_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      return base::Fail(NewError("failed to create temporary directory for extraction",
                                 base::Error::FromErrno(errno, "mkdtemp")));
    path_ = tmpl;
    return base::Ok();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads a whole file into memory, up to and including max bytes. The size is tested after a chunk
// is added, so the text can pass max by at most one chunk before the read fails.
base::Result<std::string> ReadSmallFile(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the error of the read is saved first.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) {
      ::close(fd);
      return base::Fail(base::Error("file too large"));
    }
  }
  ::close(fd);
  return out;
}

struct V5Meta {
  Time lastOpened;
  Time lastClosed;
  std::string version;
};

// A missing member and a null one both give Time{} without an error. A caller that must tell "not
// given" from a real time has to test the member itself, as ParseV5Line does for ts and exp.
base::Result<Time> ReadTime(const nakku::Json& j, const char* member) {
  auto it = j.find(member);
  if (it == j.end() || it->is_null()) return Time{};
  if (!it->is_string()) return base::Fail(base::Errorf("{} is not a time text", member));
  return ParseRFC3339(it->get<std::string>());
}

base::Result<V5Meta> ParseV5Meta(const std::string& text) {
  auto j = nakku::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Error("not a JSON object"));
  V5Meta m;
  ASSIGN_OR_RETURN(m.lastOpened, ReadTime(j, "lastOpened"));
  ASSIGN_OR_RETURN(m.lastClosed, ReadTime(j, "lastClosed"));
  auto v = j.find("dataLayoutVersion");
  // A missing version, or one that is not a text, stays empty here and is refused later by
  // IsValidV5Version.
  if (v != j.end() && v->is_string()) m.version = v->get<std::string>();
  return m;
}

// The parser fills name and indexed; data_path is added by ListV5Collections.
struct V5Collection {
  std::string name;
  std::string data_path;
  std::vector<std::string> indexed;
};

base::Result<V5Collection> ParseV5CollectionMeta(const std::string& text) {
  auto j = nakku::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(base::Error("not a JSON object"));
  V5Collection c;
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return base::Fail(base::Error("name is not a text"));
  c.name = name->get<std::string>();
  auto fields = j.find("indexedFields");
  // A missing or null list means no indexes. Empty field names are refused because FillFromV5
  // builds index names from them.
  if (fields != j.end() && !fields->is_null()) {
    if (!fields->is_array()) return base::Fail(base::Error("indexedFields is not a list"));
    for (const auto& f : *fields) {
      if (!f.is_string() || f.get<std::string>().empty())
        return base::Fail(base::Error("indexedFields holds a field that is not a name"));
      c.indexed.push_back(f.get<std::string>());
    }
  }
  return c;
}

// One document line in the current record form; id empty for a line that is passed over.
struct V5Doc {
  std::string id;
  std::string record;
  // Unix nanoseconds, copied out of the metadata so that FillFromV5 need not decode the record.
  // Values above 0 lead to a TTL record.
  int64_t expiry = 0;
};

base::Result<V5Doc> ParseV5Line(std::string_view line, int64_t n, const std::string& coll) {
  auto bad_line = [&](const base::Error& cause) {
    return base::Fail(
        NewError(fmt::format("failed to parse document at line {} for collection {}", n, coll), cause));
  };
  auto members = ReadObjectMembers(line);
  if (!members) return bad_line(members.error());
  const JsonMember* meta = nullptr;
  const JsonMember* doc = nullptr;
  // Other members are ignored, and when a key is repeated the last one counts. The pointers lead
  // into members, which has to outlive them.
  for (const auto& m : *members) {
    if (m.key == "meta") meta = &m;
    if (m.key == "doc") doc = &m;
  }
  document d;
  // The import time stands in when the line gives no ts.
  d.Meta.Timestamp = NowUnixNanos();
  if (meta != nullptr && meta->kind != JsonKind::Null) {
    auto j = nakku::Json::parse(meta->raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return bad_line(base::Error("meta is not an object"));
    // Without this test a missing ts would come back from ReadTime as Time{} and overwrite the
    // default set above.
    if (j.contains("ts") && !j["ts"].is_null()) {
      auto ts = ReadTime(j, "ts");
      if (!ts) return bad_line(ts.error());
      d.Meta.Timestamp = ts->UnixNanos();
    }
    auto exp = ReadTime(j, "exp");
    if (!exp) return bad_line(exp.error());
    if (j.contains("exp") && !j["exp"].is_null()) d.Meta.Expiration = exp->UnixNanos();
    // The extension may be of any JSON kind and is kept as compact text. An empty object or empty
    // text counts as no extension, while a value such as [] is stored.
    if (auto ext = j.find("ext"); ext != j.end() && !ext->is_null()) {
      auto text = ext->dump(-1, ' ', false, nakku::Json::error_handler_t::replace);
      if (text != "{}" && text != "\"\"") d.Meta.Extended = text;
    }
  }
  if (doc == nullptr || doc->kind != JsonKind::Object)
    return base::Fail(
        NewError(fmt::format("failed to parse document JSON at line {} for collection {}", n, coll),
                 base::Error("doc is not a JSON object")));
  auto body = CompactJSON(doc->raw);
  if (!body)
    return base::Fail(NewError(
        fmt::format("failed to parse document JSON at line {} for collection {}", n, coll), body.error()));
  auto [id, ok] = ExtractIDFromJSON(*body);
  // A document without a usable ID is not an error: the empty result tells the caller to pass the
  // line over.
  if (!ok) return V5Doc{};
  d.Doc = std::move(*body);
  V5Doc out{std::move(id), d.Export(), d.Meta.Expiration};
  // An empty export is taken as a failed encoding, so no blank record gets into the database.
  if (out.record.empty()) return bad_line(base::Error("metadata cannot be encoded"));
  return out;
}

// Calls fn for every line of a collection's data file (numbered from 1, blank lines counted,
// each at most kV5MaxLine bytes), testing the context every 1000 lines.
base::Status ForEachV5Line(const base::ContextPtr& ctx, const V5Collection& c,
                           const std::function<base::Status(std::string_view, int64_t)>& fn) {
  auto lines = OpenFileLines(c.data_path, kV5MaxLine);
  if (!lines)
    return base::Fail(
        NewError(fmt::format("failed to open CDATA file for collection {}", c.name), lines.error()));
  std::string text;
  for (int64_t n = 1;; ++n) {
    if (n % kBatchSize == 1 && ctx->Done()) return base::Fail(ctx->Err());
    auto more = lines->Next(text);
    if (!more)
      return base::Fail(
          NewError(fmt::format("error reading data file for collection {}", c.name), more.error()));
    if (!*more) return base::Ok();
    // Blank lines do not reach fn, but n has moved on, so the numbers in error messages match the
    // file.
    if (text.empty()) continue;
    RETURN_IF_ERROR(fn(text, n));
  }
}

// The collections of the extracted archive, in file-name order, each checked against its
// CMETA_ file.
base::Result<std::vector<V5Collection>> ListV5Collections(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().starts_with("CMETA_"))
      names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(NewError("failed to read temporary directory", base::Error(ec.message())));
  // Directory order is unspecified; sorting makes the same archive fill, or fail, in the same
  // order.
  std::sort(names.begin(), names.end());
  std::vector<V5Collection> out;
  std::set<std::string> seen;
  for (const auto& file : names) {
    // Drops the six characters of "CMETA_": CMETA_users gives users, whose documents must be in
    // CDATA_users.
    std::string name = file.substr(6);
    std::string meta_path = dir + "/" + file;
    std::string data_path = dir + "/CDATA_" + name;
    if (!fs::exists(data_path, ec) && !ec)
      return base::Fail(NewError(fmt::format("missing CDATA file for collection {}", name)));
    auto text = ReadSmallFile(meta_path, kV5MaxLine);
    if (!text)
      return base::Fail(
          NewError(fmt::format("failed to read collection metadata file {}", meta_path), text.error()));
    auto c = ParseV5CollectionMeta(*text);
    if (!c)
      return base::Fail(
          NewError(fmt::format("failed to parse collection metadata file {}", meta_path), c.error()));
    // The name inside the file has to agree with the file name, since the latter is what leads to
    // the data file.
    if (c->name != name)
      return base::Fail(NewError(fmt::format("collection name mismatch: {} vs {}", c->name, name)));
    // kSep closes key prefixes, as in EmptyForV5Import, so it may not occur within a name.
    if (name.empty() || name.find(kSep) != std::string::npos)
      return base::Fail(NewError(fmt::format("invalid collection name: {}", name)));
    if (!seen.insert(name).second) return base::Fail(NewError(fmt::format("duplicate collection: {}", name)));
    c->data_path = data_path;
    out.push_back(std::move(*c));
  }
  return out;
}

// Logs its own errors, so ImportOldV5 passes them on without logging again. The value is true on
// success.
base::Result<bool> EmptyForV5Import(DatabaseImpl& db, const base::ContextPtr& ctx) {
  auto fail = [&](std::string_view tag, const base::Error& e) -> base::Result<bool> {
    db.LogErr("ImportOldV5", tag, e).Write();
    return base::Fail(e);
  };
  db.counters().Clear();
  auto names = db.ListCollections();
  if (!names) return fail("ListCollections", WrapError(names.error(), "failed to list existing collections"));
  for (const auto& n : *names) {
    std::string p = CollDocPrefix(n);
    if (auto st = db.engine()->DeleteRange(ctx, p, PrefixEnd(p)); !st)
      return fail("DeleteRange", WrapError(st.error(), "failed to delete documents from collection {}", n));
    // Not finding a metadata or counter key is accepted, as the aim is that the key be gone.
    if (auto st = db.engine()->Delete(ctx, CollMetaKey(n)); !st && !IsError(st.error(), ErrNotFound))
      return fail("Delete", WrapError(st.error(), "failed to delete collection metadata for {}", n));
    if (auto st = db.engine()->Delete(ctx, CollCounterKey(n)); !st && !IsError(st.error(), ErrNotFound))
      return fail("Delete", WrapError(st.error(), "failed to delete collection counter for {}", n));
  }
  // These prefixes are not tied to one collection, so a single pass after the loop clears them.
  const std::pair<const char*, const char*> ranges[] = {{"ix", "failed to delete indices"},
                                                        {"im", "failed to delete index metadata"},
                                                        {"t", "failed to delete TTL data"},
                                                        {"z", "failed to delete TTL metadata"}};
  for (const auto& [prefix, message] : ranges) {
    std::string p = std::string(prefix) + kSep;
    if (auto st = db.engine()->DeleteRange(ctx, p, PrefixEnd(p)); !st)
      return fail("DeleteRange", WrapErrorMessage(st.error(), message));
  }
  // Cached index state would otherwise still describe the entries just deleted.
  db.indexes().InvalidateAll();
  return true;
}

// The result tells whether the collection has indexes, not whether the fill worked: false is a
// success without indexes, and failures come back as errors.
base::Result<bool> FillFromV5(DatabaseImpl& db, const base::ContextPtr& ctx, const std::string& coll,
                              const std::string& data_path, const std::vector<std::string>& indexed) {
  auto fail = [&](std::string_view tag, const base::Error& e) -> base::Result<bool> {
    // When the context is done and the error is the context's own, it is returned without a log
    // entry.
    if (!ctx->Done() || !ctx->Err().Is(e)) db.LogErr("ImportOldV5", tag, e).Str("Coll", coll).Write();
    return base::Fail(e);
  };
  auto text = nakku::EncodeJSON(CollectionMeta{coll, Time::Now()});
  if (!text)
    return fail("encode", WrapError(text.error(), "failed to encode collection metadata for {}", coll));
  if (auto st = db.engine()->Put(ctx, CollMetaKey(coll), *text); !st)
    return fail("engine.Put", WrapError(st.error(), "failed to store collection metadata for {}", coll));

  auto batch = db.engine()->EngineBatch(0);
  if (!batch) return fail("engine.EngineBatch", WrapError(batch.error(), "failed to create batch writer"));
  int64_t staged = 0;
  int64_t in_batch = 0;
  V5Collection c{coll, data_path, {}};
  auto filled = ForEachV5Line(ctx, c, [&](std::string_view line, int64_t n) -> base::Status {
    ASSIGN_OR_RETURN(auto doc, ParseV5Line(line, n, coll));
    if (doc.id.empty()) return base::Ok();
    std::string key = DocKey(coll, doc.id);
    if (auto st = (*batch)->Put(key, doc.record); !st)
      return base::Fail(
          WrapError(st.error(), "failed to add document to batch at line {} for collection {}", n, coll));
    if (doc.expiry > 0) {
      // The TTL record goes into the same batch as its document, so the two are committed
      // together.
      if (auto st = db.AddOrUpdateTTLItemsWithBatch(doc.expiry, key, **batch); !st)
        return base::Fail(WrapError(st.error(), "failed to add TTL record for document at line {}", n));
    }
    // staged counts the whole collection and in_batch the documents since the last commit. With
    // 2500 documents, commits come after 1000 and 2000, and the final commit below writes the
    // other 500.
    ++staged;
    if (++in_batch < kBatchSize) return base::Ok();
    if (auto st = (*batch)->Commit(ctx); !st)
      return base::Fail(
          WrapError(st.error(), "failed to commit batch at line {} for collection {}", n, coll));
    in_batch = 0;
    auto next = db.engine()->EngineBatch(0);
    if (!next) return base::Fail(WrapError(next.error(), "failed to create new batch writer after commit"));
    *batch = std::move(*next);
    return base::Ok();
  });
  if (!filled) {
    (void)(*batch)->Rollback();
    return fail("fill", filled.error());
  }
  if (auto st = (*batch)->Commit(ctx); !st) {
    (void)(*batch)->Rollback();
    return fail("batch.Commit",
                WrapError(st.error(), "failed to commit final batch for collection {}", coll));
  }
  // Counted after the last commit, so a failed fill adds nothing to the counter.
  db.counters().Inc(coll, staged);
  db.StoreCollCounters();

  if (indexed.empty()) return false;
  std::vector<IndexDescription> descs;
  // A field named email gets an index named idx_email.
  for (const auto& f : indexed) descs.push_back(IndexDescription{.Name = "idx_" + f, .Field = f});
  if (auto made = db.indexes().EnsureIndices(coll, descs); !made)
    return fail("EnsureIndices", WrapError(made.error(), "failed to store index metadata for {}", coll));
  return true;
}

}  // namespace

bool IsValidV5Version(const std::string& version) {
  size_t parts = 1 + static_cast<size_t>(std::count(version.begin(), version.end(), '.'));
  if (parts < 3) return false;
  std::string_view first(version.data(), version.find('.'));
  if (first.empty()) return false;
  int major = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), major);
  // Requires the number to fill the whole first part, so "4a.0.0" fails, as does a number too
  // large for int.
  if (ec != std::errc() || end != first.data() + first.size()) return false;
  return major >= 4;
}

base::Status ExtractV5Archive(ZipArchive& archive, const std::string& dir, const std::string& password,
                              const V5ExtractLimits& limits) {
  const auto& entries = archive.Entries();
  if (entries.size() > limits.max_entries)
    return base::Fail(NewError("failed to open ZIP file", base::Error("too many entries")));
  // Free space is measured once, before anything is unpacked; total then tracks what has been used
  // of it.
  uint64_t budget = std::min(limits.max_total_bytes, FreeBytes(dir));
  uint64_t total = 0;
  const fs::path root(dir);
  for (const auto& e : entries) {
    // Directory entries are not needed, since parent folders are made for the files that go into
    // them.
    if (e.is_dir) continue;
    fs::path target = (root / e.name).lexically_normal();
    // An entry whose path leads out of the folder, by ".." or by being absolute, is skipped and
    // the extraction goes on.
    if (!IsBelow(root, target)) continue;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return base::Fail(NewError("failed to create directories for extraction", base::Error(ec.message())));
    auto in = archive.OpenEntry(e, e.encrypted ? password : std::string());
    if (!in) return base::Fail(NewError("failed to open file in ZIP", in.error()));
    // Besides stopping at the bound, this keeps the unsigned subtraction below from wrapping
    // round.
    if (total >= budget)
      return base::Fail(
          NewError("failed to copy file contents", base::Error("archive unpacks beyond its bound")));
    // The tightest bound wins: with a declared size of 500, an entry limit of 1000, a budget of
    // 1200 and 900 already unpacked, 300 bytes are allowed.
    uint64_t allowed = std::min({e.size, limits.max_entry_bytes, budget - total});
    RETURN_IF_ERROR(CopyEntry(**in, target.string(), allowed, total));
  }
  return base::Ok();
}

base::Result<bool> DatabaseImpl::ImportOldV5(const base::ContextPtr& ctx, const std::string& path,
                                             const std::string& password) {
  if (closed()) return base::Fail(ErrEngineClosed);
  auto fail = [&](std::string_view tag, const base::Error& e) -> base::Result<bool> {
    if (!ctx->Done() || !ctx->Err().Is(e)) LogErr("ImportOldV5", tag, e).Write();
    return base::Fail(e);
  };

  // Extract and check the whole archive before the database changes.
  TempFolder tmp;
  if (auto st = tmp.Make(); !st) return fail("mkdtemp", st.error());
  auto archive = ZipArchive::Open(path);
  if (!archive) return fail("zip.Open", NewError("failed to open ZIP file", archive.error()));
  if (auto st = ExtractV5Archive(**archive, tmp.path(), password, V5ExtractLimits{}); !st)
    return fail("extract", st.error());
  // The extracted files are used from here on, so the archive can be released.
  archive->reset();
  auto meta_text = ReadSmallFile(tmp.path() + "/METADATA", kV5MaxLine);
  if (!meta_text) return fail("METADATA", NewError("failed to read METADATA file", meta_text.error()));
  auto meta = ParseV5Meta(*meta_text);
  if (!meta) return fail("METADATA", NewError("failed to parse database metadata", meta.error()));
  if (!IsValidV5Version(meta->version))
    return fail("version", NewError(fmt::format("unsupported data layout version: {} (must be >= 4.0.0)",
                                                meta->version)));
  auto colls = ListV5Collections(tmp.path());
  if (!colls) return fail("collections", colls.error());
  for (const auto& c : *colls) {
    // Trial pass: the parsed record is thrown away and just the error matters. It costs a second
    // parse later but holds one line at a time in memory.
    auto checked = ForEachV5Line(ctx, c, [&](std::string_view text, int64_t n) -> base::Status {
      auto parsed = ParseV5Line(text, n, c.name);
      return parsed ? base::Ok() : base::Fail(parsed.error());
    });
    if (!checked) return fail("check", checked.error());
  }

  if (auto emptied = EmptyForV5Import(*this, ctx); !emptied) return base::Fail(emptied.error());
  bool any_index = false;
  for (const auto& c : *colls) {
    // FillFromV5 has already logged its error, so it is returned as it is.
    ASSIGN_OR_RETURN(bool indexed, FillFromV5(*this, ctx, c.name, c.data_path, c.indexed));
    any_index = any_index || indexed;
  }
  // The open and close times come from the archive, while the version is the current layout's,
  // because the records were rewritten in that form. It is stored after the collections have been
  // filled.
  DatabaseMeta m{meta->lastOpened, meta->lastClosed, std::string(kDataLayoutVersion), meta->lastOpened};
  auto text = nakku::EncodeJSON(m);
  if (!text) return fail("encode", WrapError(text.error(), "failed to encode database metadata"));
  if (auto st = engine_->Put(ctx, MetadataKey(), *text); !st)
    return fail("engine.Put", WrapError(st.error(), "failed to store database metadata"));
  // The indexes were built as each collection was filled; the cache reloads their registries.
  if (any_index) {
    indexes_->InvalidateAll();
  }
  // Brings the counters in memory into line with those FillFromV5 stored.
  LoadCollCounters();
  return true;
}

}  // namespace ostrel::db::docs
