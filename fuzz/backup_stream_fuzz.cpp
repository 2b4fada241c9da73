// The storage engine's backup stream, as Restore reads it. A restore succeeds exactly when the
// stream is well formed (a plain-values flag and whole records to its end); then the store holds
// exactly the stream's records (the last of a repeated key wins) and backs up to their canonical
// stream. A refused stream leaves the store as it was.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "ostrel/engine/engine.h"

using movrit_fuzz::Check;
namespace oe = ostrel::engine;

namespace {

using Records = std::map<std::string, std::string>;

// The reference reading of a stream; nullopt when Restore must refuse it.
std::optional<Records> Parse(std::string_view s) {
  if (s.empty() || s[0] != 0) return std::nullopt;
  Records out;
  size_t pos = 1;
  auto u32 = [&](uint32_t& v) {
    if (s.size() - pos < 4) return false;
    v = uint32_t(uint8_t(s[pos])) | uint32_t(uint8_t(s[pos + 1])) << 8 | uint32_t(uint8_t(s[pos + 2])) << 16 |
        uint32_t(uint8_t(s[pos + 3])) << 24;
    pos += 4;
    return true;
  };
  while (pos < s.size()) {
    uint32_t klen, vlen;
    if (!u32(klen) || s.size() - pos < klen) return std::nullopt;
    std::string key(s.substr(pos, klen));
    pos += klen;
    if (!u32(vlen) || s.size() - pos < vlen) return std::nullopt;
    out[key] = std::string(s.substr(pos, vlen));
    pos += vlen;
  }
  return out;
}

std::string Canonical(const Records& r) {
  std::string out(1, '\0');
  auto u32 = [&](size_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  };
  for (const auto& [k, v] : r) {
    u32(k.size());
    out += k;
    u32(v.size());
    out += v;
  }
  return out;
}

// One store per process, in memory-backed space where there is one (restores sync every time).
// It is closed by an exit handler registered after it opened, so it goes before the store
// library's own statics do.
oe::CelerantEngine* store = nullptr;
std::string store_dir;

oe::CelerantEngine& Engine() {
  if (store != nullptr) return *store;
  const std::string base =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  store_dir = base + "/movrit-backup-fuzz-" + std::to_string(::getpid());
  std::filesystem::remove_all(store_dir);
  auto e = oe::CelerantEngine::New(store_dir, {[](oe::Options& o) { o.SyncWrites = false; }});
  Check(e.has_value(), "cannot open a store in {}: {}", store_dir, e ? "" : e.error().message());
  store = e->release();
  std::atexit([] {
    (void)store->Close();
    delete store;
    std::filesystem::remove_all(store_dir);
  });
  return *store;
}

std::string BackupOf(oe::CelerantEngine& e) {
  std::string out;
  ostrel::StringWriter w(&out);
  auto st = e.Backup(base::Context::Background(), w);
  Check(st.has_value(), "backup failed: {}", st ? "" : st.error().message());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream = movrit_fuzz::Text(data, size);
  auto& e = Engine();
  const std::string before = BackupOf(e);
  ostrel::StringReader in(stream);
  const auto restored = e.Restore(base::Context::Background(), in);
  const auto want = Parse(stream);
  Check(restored.has_value() == want.has_value(), "restore {} a stream the reference reading {}",
        restored ? "took" : "refused", want ? "takes" : "refuses");
  if (!want) {
    Check(BackupOf(e) == before, "a refused restore changed the store");
    return 0;
  }
  Check(BackupOf(e) == Canonical(*want), "the store does not hold the stream's records");
  int checked = 0;
  for (const auto& [k, v] : *want) {
    if (++checked > 8) break;
    auto got = e.Get(base::Context::Background(), k);
    Check(got && *got == v, "Get of a restored key gives {}", got ? "another value" : got.error().message());
  }
  return 0;
}
