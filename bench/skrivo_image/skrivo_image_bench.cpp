// JPEGResample of a 24-megapixel photo (6000 by 4000) into a 1920 by 1280 box at quality 85,
// beside ImageMagick's convert -resize doing the same, in the same run (a 6-megapixel photo,
// 3000 by 2000, under MOVRIT_BENCH_QUICK). Repetitions() alternating pairs (bench/common/rows.h).
// Files live in SKRIVO_IMAGE_BENCH_DIR (default /tmp) and are removed.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/rows.h"
#include "bench/common/timing.h"
#include "scribbet/logger.h"
#include "skrivo/engine.h"

namespace {


}  // namespace

int main() {
  const char* base = std::getenv("SKRIVO_IMAGE_BENCH_DIR");
  const std::string dir =
      std::string(base ? base : "/tmp") + "/skrivo-image-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string photo = dir + "/photo.jpg", ours = dir + "/ours.jpg", peer = dir + "/peer.jpg";
  // Noise over a gradient: detail in every block, like a photo, so the codec has real work.
  const bool quick = bench::Quick();
  bench::Shell(std::string("convert -size ") + (quick ? "3000x2000" : "6000x4000") +
               " gradient:navy-orange -attenuate 0.4 +noise Gaussian -quality 92 '" + photo + "'");
  auto logger = scribbet::New("movrit-job", {scribbet::OptDestination(scribbet::DstDiscard)});
  skrivo::SkrivoEngine engine = skrivo::NewSkrivoEngine(logger ? *logger : scribbet::NewDiscard());
  bench::SetSize(std::string(quick ? "6" : "24") + " MP photo");
  (void)bench::Pairs(
      {"JPEGResample to 1920x1280", "s", "convert -resize", {}},
      [&] {
        std::filesystem::copy_file(photo, ours, std::filesystem::copy_options::overwrite_existing);
        return bench::Seconds([&] {
          auto st = engine.Run(base::Background(), "bench", "image",
                               "if (!JPEGResample('" + ours + "', 1920, 1280, 85)) throw 'failed'",
                               std::chrono::nanoseconds(0));
          if (!st) {
            std::fprintf(stderr, "script failed: %s\n", st.error().message().c_str());
            std::exit(1);
          }
        });
      },
      [&] {
        return bench::Seconds(
            [&] { bench::Shell("convert '" + photo + "' -resize 1920x1280 -quality 85 '" + peer + "'"); });
      });
  std::filesystem::remove_all(dir);
  return 0;
}
