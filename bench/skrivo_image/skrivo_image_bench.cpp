// JPEGResample of a 24-megapixel photo (6000 by 4000) into a 1920 by 1280 box at quality 85,
// beside ImageMagick's convert -resize doing the same, in the same run. Rounds alternate ours
// and the peer's; each figure is the median. Files live in SKRIVO_IMAGE_BENCH_DIR (default /tmp)
// and are removed.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/timing.h"
#include "scribbet/logger.h"
#include "skrivo/engine.h"

namespace {

constexpr int kRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* base = std::getenv("SKRIVO_IMAGE_BENCH_DIR");
  const std::string dir =
      std::string(base ? base : "/tmp") + "/skrivo-image-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string photo = dir + "/photo.jpg", ours = dir + "/ours.jpg", peer = dir + "/peer.jpg";
  // Noise over a gradient: detail in every block, like a photo, so the codec has real work.
  bench::Shell("convert -size 6000x4000 gradient:navy-orange -attenuate 0.4 +noise Gaussian -quality 92 '" +
               photo + "'");
  auto logger = scribbet::New("movrit-job", {scribbet::OptDestination(scribbet::DstDiscard)});
  skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(logger ? *logger : scribbet::NewDiscard());
  std::vector<double> ours_s, peer_s;
  for (int r = 0; r < kRounds; ++r) {
    std::filesystem::copy_file(photo, ours, std::filesystem::copy_options::overwrite_existing);
    ours_s.push_back(bench::Seconds([&] {
      auto st = engine.Run(base::Background(), "bench", "image",
                           "if (!JPEGResample('" + ours + "', 1920, 1280, 85)) throw 'failed'",
                           std::chrono::nanoseconds(0));
      if (!st) {
        std::fprintf(stderr, "script failed: %s\n", st.error().message().c_str());
        std::exit(1);
      }
    }));
    peer_s.push_back(bench::Seconds(
        [&] { bench::Shell("convert '" + photo + "' -resize 1920x1280 -quality 85 '" + peer + "'"); }));
  }
  const double o = Median(ours_s), p = Median(peer_s);
  std::printf("%-40s ours %8.3f s   convert -resize %8.3f s   peer/ours %.2fx\n",
              "JPEGResample 24 MP -> 1920x1280", o, p, p / o);
  std::filesystem::remove_all(dir);
  return 0;
}
