// Construction, entry information, listing and hashing of the encrypted local file system.
#include "kavel/localfs/encrypted_fs.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "kavel/kavel/match.h"
#include "kavel/kavel/vpath.h"
#include "kavel/localfs/dare_reader_at.h"
#include "kavel/localfs/encrypted_dir_reader.h"
#include "kavel/localfs/encrypted_header.h"
#include "kavel/localfs/encrypted_stored.h"
#include "kavel/localfs/local_fs_hash.h"

namespace kavel::localfs {

namespace {

constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

// The digest of plain bytes [start, end) of a stored file (start <= 0: from the beginning,
// end <= 0: to the end; a range past the end fails with ErrEOF).
base::Result<std::string> HashPlain(const std::string& os_path, std::string_view pass, int64_t start, int64_t end,
                                    Digest& digest) {
  ASSIGN_OR_RETURN(StoredFile stored, OpenStoredForReading(os_path, pass));
  StoredBodyReaderAt body(stored.fd());
  DareReaderAt plain(body, stored.body_size(), stored.key());
  int64_t pos = start > 0 ? start : 0;
  // left counts the bytes still wanted, with -1 meaning no upper bound: 10 to 20 gives pos 10 and
  // left 10, 5 to 5 gives left 0 and so the digest of no bytes, and end 0 reads on until the end
  // of the file.
  int64_t left = end > 0 ? std::max<int64_t>(end - pos, 0) : -1;
  std::vector<uint8_t> buf(1 << 20);
  while (left != 0) {
    size_t want = buf.size();
    if (left > 0 && int64_t(want) > left) want = size_t(left);
    IOResult r = plain.ReadAt({buf.data(), want}, pos);
    // The bytes are digested and counted before the end of file is looked at, because one result
    // can carry both. With 100000 plain bytes and end 100001, left is still 1 when the end is met,
    // so the range fails.
    digest.Update(buf.data(), r.n);
    pos += int64_t(r.n);
    if (left > 0) left -= int64_t(r.n);
    if (r.eof()) {
      if (left > 0) return base::Fail(ErrEOF);
      break;
    }
    if (!r.err.ok()) return base::Fail(r.err);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return HexFinal(digest);
}

}  // namespace

base::Result<VirtualFSPtr> NewCryptFS(std::string_view pass_phrase, std::span<const Option> options) {
  std::vector<Option> opts(options.begin(), options.end());
  opts.push_back(WithName(kCryptFSName));
  auto fs = std::make_shared<CryptFS>(pass_phrase);
  RETURN_IF_ERROR(fs->Init(opts));
  return VirtualFSPtr(std::move(fs));
}

// Runs before the members and the LocalFS part are destroyed, so the tasks are ended while both
// still exist.
CryptFS::~CryptFS() { transfers_.Shutdown(); }

base::Result<FileInfo> CryptFS::StatImpl(ContextRef ctx, std::string_view path, bool lstat) {
  // The base calls are qualified because a plain Stat or Lstat would dispatch back to the
  // overrides and recurse without end. CryptEntry then adapts the stored entry to the plain view.
  ASSIGN_OR_RETURN(FileInfo info, lstat ? LocalFS::Lstat(ctx, path) : LocalFS::Stat(ctx, path));
  return CryptEntry(info);
}

base::Result<FileInfo> CryptFS::Stat(ContextRef ctx, std::string_view path) { return StatImpl(ctx, path, false); }

base::Result<FileInfo> CryptFS::Lstat(ContextRef ctx, std::string_view path) { return StatImpl(ctx, path, true); }

base::Result<DirReaderPtr> CryptFS::ReadDir(ContextRef, std::string_view path) {
  const Time start = std::chrono::system_clock::now();
  // A path that ListingTarget refuses returns here, before this method logs anything.
  ASSIGN_OR_RETURN(std::string target, ListingTarget(path));
  auto reader = NewCryptFsDirReader(LogCallback(), target);
  if (!reader) {
    L(kError, "ReadDir", "NewCryptFsDirReader", reader.error(), {LKV("name", path)}, start);
    return reader;
  }
  L(kDebug, "ReadDir", "created", {}, {LKV("name", path), LKV("count", (*reader)->Count())}, start);
  return reader;
}

base::Status CryptFS::Truncate(ContextRef, std::string_view path, int64_t) {
  // Refused for any size, before the path is even resolved.
  L(kError, "Truncate", "unsupported", ErrOpNotSupported, {LKV("name", path)});
  return base::Fail(ErrOpNotSupported);
}

base::Result<std::string> CryptFS::DigestFile(const std::string& os_path, int64_t start, int64_t end,
                                              Digest& digest) {
  // Each file's key depends on the salt in its own header, so the pass phrase is handed on rather
  // than a ready key.
  return HashPlain(os_path, pass_, start, end, digest);
}

}  // namespace kavel::localfs
