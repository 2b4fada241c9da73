// The local file system against the system's own tools on the same data, in one run:
//   CopyToVFS and ImportFile of a 1 GiB file against cp,
//   ReadDir of 100,000 entries against ls -f, and against find -printf of size and time,
//   Hash sha256 against sha256sum.
// Each row is Repetitions() alternating pairs (bench/common/rows.h), seconds, ours over the
// peer's of the medians, so a noisy machine still gives a fair ratio. Everything lives in a
// temporary directory that is removed at the end. Under MOVRIT_BENCH_QUICK the file is 64 MiB and
// the folder 10,000 entries. Usage: kavel_bench [dir [filter]] (dir: the system temporary
// directory by default; filter: run only the comparisons whose name holds it).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/common/rows.h"
#include "bench/common/timing.h"
#include "kavel/localfs/local_fs.h"

namespace {

using bench::Seconds;
using bench::Shell;

void Check(const base::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string g_filter;  // only the comparisons whose name holds this text

void Compare(const std::string& name, const char* peer, const std::function<void()>& ours,
             const std::function<void()>& theirs, const std::function<void()>& between = {},
             bench::Target target = {}) {
  if (!g_filter.empty() && name.find(g_filter) == std::string::npos) return;
  (void)bench::Pairs(
      {name, "s", peer, target}, [&] { return Seconds(ours); }, [&] { return Seconds(theirs); }, between);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  if (argc > 2) g_filter = argv[2];
  const base::testing::TempDir tmp(parent);
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/src");
  std::filesystem::create_directories(dir + "/dst");
  std::filesystem::create_directories(dir + "/many");
  std::printf("working directory %s\n", dir.c_str());

  using namespace kavel;
  auto all = NewPermChecker({{"/", AllPerms()}});
  auto src_fs = localfs::New({WithRoot(dir + "/src"), WithPermissionChecker(all)});
  auto dst_fs = localfs::New({WithRoot(dir + "/dst"), WithPermissionChecker(all)});
  auto many_fs = localfs::New({WithRoot(dir + "/many"), WithPermissionChecker(all)});
  if (!src_fs || !dst_fs || !many_fs) {
    std::fprintf(stderr, "cannot build the file systems\n");
    return 1;
  }
  auto ctx = base::Background();

  // 1 GiB of non-repeating bytes.
  const int file_mib = bench::Sized(1024, 64);
  const std::string size = file_mib == 1024 ? "1 GiB" : std::to_string(file_mib) + " MiB";
  {
    const int fd = ::open((dir + "/src/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint64_t> buf((1 << 20) / 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int mb = 0; mb < file_mib; ++mb) {
      for (auto& v : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      if (::write(fd, buf.data(), buf.size() * 8) != static_cast<ssize_t>(buf.size() * 8)) {
        std::perror("write");
        return 1;
      }
    }
    ::close(fd);
  }
  const std::string big = dir + "/src/big.bin";
  const std::string cp_out = dir + "/dst/cp.bin";
  auto clean_dst = [&] {
    std::error_code ec;
    std::filesystem::remove(cp_out, ec);
    std::filesystem::remove(dir + "/dst/copy.bin", ec);
    std::filesystem::remove(dir + "/dst/import.bin", ec);
    ::sync();
  };
  const std::string cp_cmd = "cp " + Quote(big) + " " + Quote(cp_out);

  bench::SetSize(size + " file");
  Compare(
      "CopyToVFS", "cp", [&] { Check((*src_fs)->CopyToVFS("/big.bin", **dst_fs, "/copy.bin"), "CopyToVFS"); },
      [&] { Shell(cp_cmd); }, clean_dst);
  Compare(
      "ImportFile", "cp", [&] { Check((*dst_fs)->ImportFile(big, "/import.bin"), "ImportFile"); },
      [&] { Shell(cp_cmd); }, clean_dst);
  clean_dst();

  const std::string sum_cmd = "sha256sum " + Quote(big) + " > /dev/null";
  Compare(
      "Hash sha256", "sha256sum",
      [&] {
        auto h = (*src_fs)->Hash(ctx, "/big.bin", "sha256", 0, 0);
        if (!h) Check(base::Fail(h.error()), "Hash");
      },
      [&] { Shell(sum_cmd); });

  // 100,000 empty files.
  const int entries = bench::Sized(100000, 10000);
  const std::string listed = entries == 100000 ? "100,000" : std::to_string(entries);
  for (int i = 0; i < entries; ++i) {
    const std::string p = dir + "/many/f" + std::to_string(i);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      std::perror("open");
      return 1;
    }
    ::close(fd);
  }
  const std::string ls_cmd = "ls -f " + Quote(dir + "/many") + " > /dev/null";
  int64_t count = -1;
  bench::SetSize(listed + " entries");
  Compare(
      "ReadDir", "ls -f",
      [&] {
        auto r = (*many_fs)->ReadDir(ctx, "/");
        if (!r) Check(base::Fail(r.error()), "ReadDir");
        count = (*r)->Count();
      },
      [&] { Shell(ls_cmd); });
  if (count >= 0 && count != entries)
    std::fprintf(stderr, "ReadDir listed %lld entries\n", static_cast<long long>(count));
  // ReadDir reports each entry's size and time, so it stats every entry; find -printf with both
  // is the peer that does the same work (ls -f only reads the names).
  const std::string find_cmd = "find " + Quote(dir + "/many") + " -maxdepth 1 -printf '%s %T@\\n' > /dev/null";
  Compare(
      "ReadDir with stat", "find",
      [&] {
        auto r = (*many_fs)->ReadDir(ctx, "/");
        if (!r) Check(base::Fail(r.error()), "ReadDir");
        int64_t bytes = 0;
        for (const auto& e : (*r)->ListAll()) bytes += e.Size() + e.ModTime().time_since_epoch().count() % 2;
        count = bytes >= 0 ? (*r)->Count() : -1;
      },
      [&] { Shell(find_cmd); }, {}, bench::AtMost(1.0));
  return 0;
}
