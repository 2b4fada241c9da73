// Script-level tests of JPEGResample, PNGResample, JPEGMetadata and PNGMetadata. Fixtures are made
// by ImageMagick and exiftool; output sizes are checked against ImageMagick's -resize.
#include <filesystem>

#include "skrivo/script_test_fixture.h"

namespace skrivo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the functions through scripts on real files in the test's folder and measures the results
// with outside tools, so the checks don't rest on the decoder under test.
class ImageFunctionsTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    for (const char* tool : {"convert", "identify", "exiftool"}) {
      // Stops the test before its body when a tool is missing, in place of a row of confusing
      // failures later.
      ASSERT_EQ(Shell(std::string("command -v ") + tool).first, 0)
          << tool << " is missing: install imagemagick and libimage-exiftool-perl (deps/install.sh)";
    }
  }
  // Runs a command that must succeed; its output.
  std::string Must(const std::string& cmd) {
    // EXPECT is used since gtest's fatal assertions need a void function. A failed command
    // therefore marks the test as failed but lets it run on.
    auto [rc, out] = Shell(cmd);
    EXPECT_EQ(rc, 0) << cmd << ": " << out;
    return out;
  }
  // A gradient image of w by h at name (the extension picks the format).
  std::string Make(const std::string& name, int w, int h) {
    Must(fmt::format("convert -size {}x{} gradient:red-blue -quality 90 {}", w, h, Q(P(name))));
    return P(name);
  }
  std::string SizeOf(const std::string& path) { return Must("identify -format '%wx%h' " + Q(path)); }
  // The size ImageMagick gives the image in the box ("800x600", "800x", "x600").
  std::string MagickSize(const std::string& path, const std::string& box) {
    // Written under another name, so the source image stays untouched for the function under test.
    std::string out = P("magick-" + fs::path(path).filename().string());
    Must(fmt::format("convert {} -resize {} {}", Q(path), box, Q(out)));
    return SizeOf(out);
  }
  // Finds temporary files of the resample by their shape: a 27-character name plus ".jpg" makes
  // 31. Fixture names in these tests have to stay clear of that length.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".jpg" && e.path().filename().string().size() == 31)
        out.push_back(e.path().string());
    return out;
  }
};

TEST_F(ImageFunctionsTest, ResampleFitsTheBoxLikeImageMagick) {
  struct Case {
    std::string name;
    int w, h, max_w, max_h;
    std::string want, magick_box;
  };
  // The portrait has ratios 1500/800 = 1.875 and 2000/600 = 3.33, so its height binds and the
  // width becomes 1500 * 600 / 2000 = 450. The strip would get a height of 1 from 10 / 10, the
  // smallest size allowed.
  const Case cases[] = {
      {"landscape.jpg", 2000, 1500, 800, 600, "800x600", "800x600"},
      {"portrait.jpg", 1500, 2000, 800, 600, "450x600", "800x600"},
      {"wide.jpg", 1920, 1080, 0, 200, "356x200", "x200"},
      {"square.jpg", 1000, 1000, 300, 0, "300x300", "300x"},
      {"strip.jpg", 1000, 10, 100, 100, "100x1", "100x100"},
      {"tall-box.jpg", 1200, 900, 300, 900, "300x225", "300x900"},
      {"small.png", 1200, 800, 300, 300, "300x200", "300x300"},
  };
  for (const Case& c : cases) {
    std::string path = Make(c.name, c.w, c.h);
    // Has to run before the script call, which replaces the file at path.
    std::string magick = MagickSize(path, c.magick_box);
    std::string fn = c.name.ends_with(".png") ? "PNGResample" : "JPEGResample";
    EXPECT_EQ(Eval(fmt::format("{}({}, {}, {})", fn, Q(path), c.max_w, c.max_h)), json(true)) << c.name;
    EXPECT_EQ(SizeOf(path), c.want) << c.name;
    EXPECT_EQ(magick, c.want) << c.name << " (ImageMagick)";
  }
  // Several JPEG cases have logged by now, so only the first message is compared; PNG has a single
  // case and is compared whole.
  EXPECT_EQ(Comments("JPEGResample", "debug").front(), "JPEG image resampled: " + P("landscape.jpg"));
  EXPECT_EQ(Comments("PNGResample", "debug"),
            std::vector<std::string>{"PNG image resampled: " + P("small.png")});
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ImageFunctionsTest, SmallImagesAreLeftAloneOrOnlyReencoded) {
  std::string path = Make("small.jpg", 640, 480);
  std::string before = ReadWholeFile(path);
  ClearLines();
  // Both ratios are 0.8, so the image fits the box: the call returns false and the bytes must be
  // the same as before.
  EXPECT_EQ(Eval("JPEGResample(" + Q(path) + ", 800, 600, 90)"), json(false));
  EXPECT_EQ(ReadWholeFile(path), before);
  EXPECT_EQ(
      Comments("JPEGResample"),
      (std::vector<std::string>{"resampling JPEG (" + path + ", 800, 600, 90)",
                                "failed to resample JPEG image: " + path, "JPEG resampling func [done]"}));
  // A limit on one side only: the image fits, keeps its size and is encoded again.
  EXPECT_EQ(Eval("JPEGResample(" + Q(path) + ", 800, 0, 40)"), json(true));
  EXPECT_EQ(SizeOf(path), "640x480");
  // The size alone would not show that the file was rewritten; the new quality does.
  EXPECT_EQ(Must("identify -format '%Q' " + Q(path)), "40");
  // Negative limits never bind.
  EXPECT_EQ(Eval("JPEGResample(" + Q(path) + ", -10, -10)"), json(false));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ImageFunctionsTest, QualityOutsideOneToHundredMeans75) {
  std::string src = Make("q.jpg", 900, 600);
  // The values are pasted into the script as they stand, so "undefined" is the script's own
  // undefined and not a text.
  for (std::string q : {"0", "101", "undefined", "75"}) {
    std::string path = P("q" + q + ".jpg");
    // Each call overwrites its file, so every quality starts from a fresh copy of the same source.
    fs::copy_file(src, path);
    EXPECT_EQ(Eval(fmt::format("JPEGResample({}, 300, 300, {})", Q(path), q)), json(true)) << q;
    EXPECT_EQ(Must("identify -format '%Q' " + Q(path)), "75") << q;
  }
  // An invalid quality and an explicit 75 must take exactly the same path, down to identical
  // bytes.
  EXPECT_EQ(ReadWholeFile(P("q0.jpg")), ReadWholeFile(P("q75.jpg")));
}

TEST_F(ImageFunctionsTest, ExifIsNotCarriedOverAndTheStoredSizeBinds) {
  // A portrait photo stored sideways: the box applies to the stored pixels, as ImageMagick's
  // -resize does, and the result carries no EXIF block.
  std::string path = Make("rotated.jpg", 1600, 1200);
  Must("exiftool -q -n -overwrite_original -Orientation=6 -Make=Testcam " + Q(path));
  // Makes sure the tag was really stored; otherwise the check for its absence at the end would
  // prove nothing.
  ASSERT_EQ(Must("exiftool -s3 -n -Orientation " + Q(path)), "6\n");
  std::string magick = MagickSize(path, "800x800");
  EXPECT_EQ(Eval("JPEGResample(" + Q(path) + ", 800, 800)"), json(true));
  // 1600 by 1200 at a scale of 2 gives 800 by 600. Had the orientation been applied first, the
  // result would be 600 by 800.
  EXPECT_EQ(SizeOf(path), "800x600");
  EXPECT_EQ(magick, "800x600");
  // Resampling writes pixels only, so neither tag survives the new encoding.
  EXPECT_EQ(Must("exiftool -s3 -Orientation -Make " + Q(path)), "");
}

TEST_F(ImageFunctionsTest, WrongFormatAndMissingFilesFailAndChangeNothing) {
  std::string png = Make("pic.png", 1000, 800);
  std::string jpg = Make("pic.jpg", 1000, 800);
  std::string png_bytes = ReadWholeFile(png), jpg_bytes = ReadWholeFile(jpg);
  // The file is a valid image of the other format, so what is tested is that the decoder goes by
  // content and refuses it.
  EXPECT_EQ(Eval("JPEGResample(" + Q(png) + ", 100, 100)"), json(false));
  EXPECT_EQ(Eval("PNGResample(" + Q(jpg) + ", 100, 100)"), json(false));
  EXPECT_EQ(Eval("JPEGResample(" + Q(P("missing.jpg")) + ", 100, 100)"), json(false));
  EXPECT_EQ(ReadWholeFile(png), png_bytes);
  EXPECT_EQ(ReadWholeFile(jpg), jpg_bytes);
  // Only the JPEG handed to PNGResample may appear here, since the other two calls log under
  // JPEGResample.
  EXPECT_EQ(Comments("PNGResample", "error"),
            std::vector<std::string>{"failed to resample PNG image: " + jpg});
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ImageFunctionsTest, HugeDimensionsAreRefusedBeforeDecoding) {
  // A small file whose frame header claims 60000 by 60000 pixels.
  std::string path = Make("huge.jpg", 64, 48);
  std::string bytes = ReadWholeFile(path);
  // Start of the baseline frame header. After the two marker bytes come a two-byte length and one
  // byte of precision, which puts the height at offset 5 and the width at offset 7.
  size_t sof = bytes.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {
    // JPEG stores these numbers with the high byte first: 60000 is 0xEA60, so 0xEA goes before
    // 0x60.
    bytes[at] = static_cast<char>(60000 >> 8);
    bytes[at + 1] = static_cast<char>(60000 & 0xFF);
  }
  WriteWholeFile(path, bytes);
  // Each side is below 65535, so it is the limit on the pixel count that must refuse the 3.6
  // billion pixels.
  EXPECT_EQ(Eval("JPEGResample(" + Q(path) + ", 100, 100)"), json(false));
  EXPECT_EQ(ReadWholeFile(path), bytes);
  // The header alone is still readable.
  EXPECT_EQ(Eval("(m => [m.Valid, m.Width, m.Height])(JPEGMetadata(" + Q(path) + "))"),
            json({true, 60000, 60000}));
}

TEST_F(ImageFunctionsTest, JpegMetadataWithAndWithoutExif) {
  std::string plain = Make("plain.jpg", 320, 200);
  std::string tagged = Make("tagged.jpg", 320, 200);
  // A southern latitude with an eastern longitude checks both outcomes of the reference letter:
  // the first has to turn negative and the second has to stay positive.
  Must(
      "exiftool -q -overwrite_original -Make=Testcam -Model=T1 '-DateTimeOriginal=2024:05:06 07:08:09' "
      "-GPSLatitude=48.5 -GPSLatitudeRef=S -GPSLongitude=2.25 -GPSLongitudeRef=E " +
      Q(tagged));
  ClearLines();
  // Without EXIF data the Exif object must still exist and answer with empty results.
  EXPECT_EQ(Eval("(m => [m.Valid, m.Width, m.Height, m.Exif.Tags(), m.Exif.JSON()])(JPEGMetadata(" +
                 Q(plain) + "))"),
            json::parse(R"([true, 320, 200, {}, "{}"])"));
  EXPECT_EQ(Comments("JPEGMetadata"), (std::vector<std::string>{"extracting EXIF from JPEG: " + plain,
                                                                "EXIF extracted from JPEG: " + plain + " ",
                                                                "EXIF extraction func [done]"}));
  json got = Eval(
      "(m => [m.Width, m.Exif.Get('Make'), m.Exif.Get('Model'), m.Exif.DateTime(), m.Exif.LatLong(), "
      "JSON.parse(m.Exif.JSON()).Make, m.Exif.String().includes('Testcam')])(JPEGMetadata(" +
      Q(tagged) + "))");
  // 48.5 is 48 degrees 30 minutes and 2.25 is 2 degrees 15 minutes. Both sums are exact in binary
  // floating point, so comparing for equality works here.
  EXPECT_EQ(got, json::parse(R"([320, "Testcam", "T1", "2024:05:06 07:08:09", {"Lat": -48.5, "Long": 2.25},
                                 "Testcam", true])"));
}

TEST_F(ImageFunctionsTest, MetadataFailures) {
  std::string jpg = Make("x.jpg", 30, 20);
  std::string png = Make("x.png", 30, 20);
  // Shows that the PNG fixture is readable, so its refusal by JPEGMetadata further down comes from
  // the format.
  EXPECT_EQ(Eval("(m => [m.Valid, m.Width, m.Height])(PNGMetadata(" + Q(png) + "))"), json({true, 30, 20}));
  ClearLines();
  EXPECT_EQ(
      Eval("(m => [m.Valid, m.Width, m.Height, m.Exif.Tags()])(JPEGMetadata(" + Q(P("none.jpg")) + "))"),
      json::parse(R"([false, 0, 0, {}])"));
  EXPECT_EQ(Eval("(m => [m.Valid, m.Width, m.Height])(PNGMetadata(" + Q(jpg) + "))"), json({false, 0, 0}));
  EXPECT_EQ(Eval("JPEGMetadata(" + Q(png) + ").Valid"), json(false));
  auto jerr = Comments("JPEGMetadata", "error");
  // One error for the missing file and one for the PNG; the first must carry the system's own
  // reason for the failed open.
  ASSERT_EQ(jerr.size(), 2u);
  EXPECT_EQ(jerr[0], "failed to extract EXIF from JPEG: " + P("none.jpg") + " [No such file or directory]");
  auto perr = Comments("PNGMetadata", "error");
  ASSERT_EQ(perr.size(), 1u);
  // The text inside the brackets comes from libpng, so only the part before it is fixed.
  EXPECT_TRUE(perr[0].starts_with("failed to extract metadata from PNG: " + jpg + " [")) << perr[0];
}

}  // namespace
}  // namespace skrivo::testing
