// Image script functions: JPEGResample, PNGResample (shrink in place to fit a box, keeping the
// aspect ratio), JPEGMetadata (dimensions and EXIF) and PNGMetadata (dimensions).
#include <fmt/format.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nakku/durable_file.h"
#include "skrivo/api/images/images.h"
#include "skrivo/api/local/local_files.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/engine/script_run.h"

namespace skrivo::api::images {
namespace {

// Decoding refuses larger images before allocating their pixels, so a small file that claims
// huge dimensions cannot exhaust memory.
constexpr uint32_t kMaxSide = 65535;
// The side limit alone would still admit about 4.3 billion pixels. With this one the decoded
// buffer stays at or below 450 MB for RGB and 600 MB for RGBA.
constexpr uint64_t kMaxPixels = 150'000'000;
constexpr int kDefaultQuality = 75;

// Interleaved 8-bit samples, rows packed without padding, so row y starts at y * width * channels.
// The JPEG path fills it with 3 channels and the PNG path with 4, and each encoder assumes the
// count of its own decoder.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 3;
  std::vector<uint8_t> px;
};

// The parameters are 64 bits wide so that the product can't wrap. A claimed 60000 by 60000 passes
// both side checks and is refused by its 3.6 billion pixels. A zero side is refused too, which
// lets the resampling code rely on at least one source pixel per axis.
bool WithinBounds(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

// Drops the result of fclose, which is fine for reading; EncodeJpeg closes its file itself because
// it needs that result.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr OpenFile(const std::string& path, const char* mode) {
  return FilePtr(std::fopen(path.c_str(), mode));
}

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the
// setjmp of the call in progress. The frames between hold only trivially destructible values.
struct JpegError {
  // Must stay the first member: JpegErrorExit gets a pointer to mgr and casts it back to the whole
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
// Damage that libjpeg only warns about, such as data that ends early, therefore doesn't fail the
// decode.
void JpegSilent(j_common_ptr, int) {}

// Errors jump back to the caller's setjmp; warnings are dropped.
jpeg_error_mgr* JpegErrors(JpegError& e) {
  // Fills in every handler, so the two replacements have to come after it.
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = JpegErrorExit;
  e.mgr.emit_message = JpegSilent;
  return &e.mgr;
}

// Keeps the decompressor next to the error state it points into, so the two live equally long and
// the object must stay where it is once JpegHeader has run. After a jump the destructor still
// releases what libjpeg allocated.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegError err{};
  // Stays false until libjpeg has set up info, so the destructor doesn't tear down a struct that
  // was never created.
  bool created = false;
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Reads the header only; false when the file is not a readable JPEG.
bool JpegHeader(JpegDecoder& d, FILE* f) {
  // The error manager and the jump target come before jpeg_create_decompress, since that call can
  // already report an error.
  d.info.err = JpegErrors(d.err);
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.created = true;
  jpeg_stdio_src(&d.info, f);
  return jpeg_read_header(&d.info, TRUE) == JPEG_HEADER_OK;
}

// Decodes the pixels after a successful JpegHeader on the same decoder. The buffer belongs to the
// caller's img, so it is freed normally even when an error jumps out of the middle of the
// scanlines; img is then partly filled and must not be used.
bool JpegPixels(JpegDecoder& d, Image& img) {
  // The jump target set in JpegHeader ended when that function returned, so this frame needs its
  // own.
  if (setjmp(d.err.jump)) return false;
  if (!WithinBounds(d.info.image_width, d.info.image_height)) return false;
  // Has to sit between reading the header, which picks a default, and starting the decompression.
  // Greyscale files come out as three channels too, while a colour space libjpeg can't convert to
  // RGB ends in the error jump.
  d.info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.info);
  if (d.info.output_components != 3) return false;
  img.width = d.info.output_width;
  img.height = d.info.output_height;
  img.channels = 3;
  // Widening before the multiplication keeps the byte count out of 32-bit arithmetic; the row
  // offsets below do the same.
  img.px.resize(static_cast<size_t>(img.width) * img.height * 3);
  while (d.info.output_scanline < d.info.output_height) {
    // output_scanline is advanced by libjpeg with each row it delivers, so it serves both as loop
    // counter and as the index of the row to fill.
    JSAMPROW row = img.px.data() + static_cast<size_t>(d.info.output_scanline) * img.width * 3;
    jpeg_read_scanlines(&d.info, &row, 1);
  }
  jpeg_finish_decompress(&d.info);
  return true;
}

bool DecodeJpeg(const std::string& path, Image& img) {
  FilePtr f = OpenFile(path, "rb");
  if (!f) return false;
  JpegDecoder d;
  return JpegHeader(d, f.get()) && JpegPixels(d, img);
}

// The writing counterpart of JpegDecoder, with the same rule: info points into err, and created
// guards the destructor.
struct JpegEncoder {
  jpeg_compress_struct info{};
  JpegError err{};
  bool created = false;
  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&info);
  }
};

// Writes img, which must hold three channels, to the open file f. The caller still has to close f,
// because the last bytes may sit in its buffer when this returns true.
bool JpegWrite(JpegEncoder& e, FILE* f, const Image& img, int quality) {
  e.info.err = JpegErrors(e.err);
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.info);
  e.created = true;
  jpeg_stdio_dest(&e.info, f);
  e.info.image_width = img.width;
  e.info.image_height = img.height;
  e.info.input_components = 3;
  e.info.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that must be set first. It also resets the
  // quality, which is why jpeg_set_quality follows it.
  jpeg_set_defaults(&e.info);
  jpeg_set_quality(&e.info, quality, TRUE);
  jpeg_start_compress(&e.info, TRUE);
  while (e.info.next_scanline < e.info.image_height) {
    // libjpeg's row type is not const, but compression only reads the row.
    auto* row =
        const_cast<JSAMPROW>(img.px.data() + static_cast<size_t>(e.info.next_scanline) * img.width * 3);
    jpeg_write_scanlines(&e.info, &row, 1);
  }
  jpeg_finish_compress(&e.info);
  return true;
}

bool EncodeJpeg(const std::string& path, const Image& img, int quality) {
  FilePtr f = OpenFile(path, "wb");
  if (!f) return false;
  JpegEncoder e;
  if (!JpegWrite(e, f.get(), img, quality)) return false;
  // Closing flushes the remaining buffer, so a full disk may show up only here. The release keeps
  // the FilePtr from closing the file a second time.
  return std::fclose(f.release()) == 0;
}

// Uses libpng's simplified interface in two steps: the first reads the header, and the bounds
// check runs before any pixel buffer exists.
bool DecodePng(const std::string& path, Image& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, path.c_str())) return false;
  if (!WithinBounds(pi.width, pi.height)) {
    png_image_free(&pi);
    return false;
  }
  // Set after the header is read, because that step stores the file's own format here. Palette,
  // grey and 16-bit images are all converted to four 8-bit channels, and PNG_IMAGE_SIZE below
  // depends on this value.
  pi.format = PNG_FORMAT_RGBA;
  img.width = pi.width;
  img.height = pi.height;
  img.channels = 4;
  img.px.resize(PNG_IMAGE_SIZE(pi));
  bool ok = png_image_finish_read(&pi, nullptr, img.px.data(), 0, nullptr) != 0;
  png_image_free(&pi);
  return ok;
}

// Always writes RGBA, so img must have four channels, as DecodePng produces. A row stride of 0
// tells libpng that the rows are packed.
bool EncodePng(const std::string& path, const Image& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&pi, path.c_str(), 0, img.px.data(), 0, nullptr) != 0;
}

// Lanczos filter of three lobes.
double Lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would divide zero by zero at the centre, where its limit is 1.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  // Goes negative between the lobes, for example about -0.135 at x = 1.5, so a filtered sample can
  // leave the range 0 to 255 until Resample clamps it.
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each destination index along one axis: the first source index and the normalised weights.
struct Taps {
  // Number of consecutive source indices weighed for each destination index, the same for the
  // whole axis.
  int span = 0;
  std::vector<int> first;
  std::vector<float> weights;  // span per destination index
};

// Maps each destination pixel centre back to the source and weighs the source pixels around it.
// From 2000 to 800, scale is 2.5, support 7.5 and span 8 * 2 + 1 = 17. Destination index 0 then
// has its centre at 1.25 and its first source index at floor(-6.25) = -7. Both sizes must be above
// zero.
Taps MakeTaps(uint32_t src, uint32_t dst) {
  const double scale = static_cast<double>(src) / dst;
  // Shrinking widens the filter by the scale so that every source pixel contributes and fine
  // detail doesn't alias; below a scale of 1 the filter keeps its natural width.
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  Taps t;
  t.span = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(dst);
  t.weights.assign(static_cast<size_t>(dst) * t.span, 0.0f);
  for (uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const int lo = static_cast<int>(std::floor(center - support));
    // May lie before the first pixel, and first + span may pass the last one. Resample clamps each
    // index when it reads.
    t.first[i] = lo;
    double sum = 0;
    float* w = &t.weights[static_cast<size_t>(i) * t.span];
    for (int k = 0; k < t.span; ++k)
      sum += w[k] = static_cast<float>(Lanczos3((lo + k + 0.5 - center) / stretch));
    // Makes the weights add up to 1, so an area of one colour keeps its brightness whatever the
    // position of the centre.
    if (sum != 0)
      for (int k = 0; k < t.span; ++k) w[k] = static_cast<float>(w[k] / sum);
  }
  return t;
}

// Repeats the edge pixel for indices outside the image. Needs n of at least 1, or the upper bound
// falls below the lower one.
int Clamp(int v, uint32_t n) {
  return std::clamp(v, 0, static_cast<int>(n) - 1);
}

// Filters in two passes, first along the rows into mid, which is tw wide and still as high as the
// source, then down the columns. Two one-dimensional passes cost far fewer multiplications than
// one weighted square per output pixel.
Image Resample(const Image& src, uint32_t tw, uint32_t th) {
  const int ch = src.channels;
  const Taps hx = MakeTaps(src.width, tw);
  const Taps vy = MakeTaps(src.height, th);
  // Floats keep the fractions and the negative overshoot of the first pass, so rounding and
  // clamping happen just once, at the end.
  std::vector<float> mid(static_cast<size_t>(tw) * src.height * ch);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* row = &src.px[static_cast<size_t>(y) * src.width * ch];
    for (uint32_t x = 0; x < tw; ++x) {
      const float* w = &hx.weights[static_cast<size_t>(x) * hx.span];
      float* out = &mid[(static_cast<size_t>(y) * tw + x) * ch];
      for (int k = 0; k < hx.span; ++k) {
        const uint8_t* p = row + static_cast<size_t>(Clamp(hx.first[x] + k, src.width)) * ch;
        for (int c = 0; c < ch; ++c) out[c] += w[k] * p[c];
      }
    }
  }
  Image dst{tw, th, ch, std::vector<uint8_t>(static_cast<size_t>(tw) * th * ch)};
  // Sums one whole output row at a time, so the vertical pass reads mid along its rows and not
  // down its columns.
  std::vector<float> acc(static_cast<size_t>(tw) * ch);
  for (uint32_t y = 0; y < th; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &vy.weights[static_cast<size_t>(y) * vy.span];
    for (int k = 0; k < vy.span; ++k) {
      const float* row = &mid[static_cast<size_t>(Clamp(vy.first[y] + k, src.height)) * tw * ch];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += w[k] * row[i];
    }
    // The negative lobes can push a sum past either end near sharp edges; without the clamp the
    // cast to a byte would wrap bright to dark.
    uint8_t* out = &dst.px[static_cast<size_t>(y) * tw * ch];
    for (size_t i = 0; i < acc.size(); ++i)
      out[i] = static_cast<uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return dst;
}

// The size an image of w by h gets in the box (0 = no limit on that side); nullopt when the
// image already fits on both sides.
struct Size {
  uint32_t w, h;
};
// The side with the larger ratio of size to limit decides, and the other follows from the same
// scale. 1920 by 1080 with limits 0 and 200 has ratios 1 and 5.4, so the height binds: 1080 / 200
// = 5.4 and floor(0.7 + 1920 / 5.4) = 356, which gives 356 by 200.
std::optional<Size> BoxSize(uint32_t w, uint32_t h, int64_t max_w, int64_t max_h) {
  // A negative limit never binds: its ratio counts as below 1.
  auto ratio = [](uint32_t side, int64_t limit) {
    // Exactly 1 keeps an unlimited side from counting as fitting, so the nullopt result needs a
    // limit on both sides. It also loses to a side that really exceeds its limit.
    if (limit == 0) return 1.0;
    if (limit < 0) return 0.0;
    return static_cast<double>(side) / static_cast<double>(limit);
  };
  const double rw = ratio(w, max_w), rh = ratio(h, max_h);
  if (rw < 1 && rh < 1) return std::nullopt;
  const bool by_width = rw >= rh;
  const int64_t limit = by_width ? max_w : max_h;
  // The unlimited side had the larger ratio, so the other side is within its limit. 640 by 480
  // with limits 800 and 0 has ratios 0.8 and 1 and keeps its size.
  if (limit <= 0) return Size{w, h};
  const double scale = static_cast<double>(by_width ? w : h) / static_cast<double>(limit);
  // Adding 0.7 before the floor rounds up from a fraction of 0.3. The lower bound of 1 keeps very
  // thin images from losing a side altogether.
  const auto free_side = static_cast<uint32_t>(std::max(1.0, std::floor(0.7 + (by_width ? h : w) / scale)));
  return by_width ? Size{static_cast<uint32_t>(limit), free_side}
                  : Size{free_side, static_cast<uint32_t>(limit)};
}

// The folder part of path, up to and including its last separator.
std::string FolderOf(const std::string& path) {
  // A path without a separator gives an empty folder, so the temporary file lands in the working
  // directory, next to such a relative path.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct ResampleKind {
  const char* fn;
  const char* label;  // "JPEG" or "PNG"
  bool (*decode)(const std::string&, Image&);
};

// The shared steps of both resamples; encode writes the result to the temporary path.
template <typename Encode>
HostValue ResampleFile(engine::ScriptRun& se, const ResampleKind& k, const std::string& path, int64_t max_w,
                       int64_t max_h, Encode encode) {
  // Placed in the folder of the original because a rename can't cross file systems. PNG results
  // use the .jpg ending as well; the encoders don't look at it.
  const std::string tmp = FolderOf(path) + local::shortUID() + ".jpg";
  auto fail = [&] {
    se.logError(k.fn, fmt::format("failed to resample {} image: {}", k.label, path));
    return HostValue(false);
  };
  Image src;
  if (!k.decode(path, src)) return fail();
  std::optional<Size> size = BoxSize(src.width, src.height, max_w, max_h);
  // An image that already fits both limits is reported as a failure, and its file is left as it
  // is.
  if (!size) return fail();
  // With an unchanged size the filter is skipped, but the file is still encoded again, so a new
  // JPEG quality takes effect.
  const bool same = size->w == src.width && size->h == src.height;
  if (!encode(tmp, same ? src : Resample(src, size->w, size->h))) return fail();
  // The resampled image replaces the original durably (synced, renamed, folder synced).
  if (auto st = nakku::RenameDurably(tmp, path); !st) {
    ::unlink(tmp.c_str());
    se.logError(k.fn, fmt::format("failed to resample {} image: {} [{}]", k.label, path, st.error().message()));
    return false;
  }
  se.logDebug(k.fn, fmt::format("{} image resampled: {}", k.label, path));
  return true;
}

// The EXIF data of a JPEG as scripts see it: tags by name (main, thumbnail, EXIF, GPS and
// interoperability directories, then maker-note fields), in libexif's text form.
class ExifObject : public HostObject {
 public:
  // Takes over the caller's reference to data and gives it back in the destructor, which is why
  // copying is disabled. With nullptr the object has no tags.
  explicit ExifObject(ExifData* data) : data_(data) {}
  ~ExifObject() override {
    if (data_) exif_data_unref(data_);
  }
  ExifObject(const ExifObject&) = delete;
  ExifObject& operator=(const ExifObject&) = delete;

  void Describe(ObjectSpec& spec) override {
    spec.Method("Get", [this](Args& a) -> HostValue {
      // A name can occur more than once, for instance in the main and the thumbnail directory. The
      // first one collected wins here, while the JSON method keeps the last.
      for (const auto& [name, value] : tags_)
        if (name == a.Text(0)) return value;
      return HostValue();
    });
    spec.Method("Tags", [this](Args&) -> HostValue {
      HostRecord r;
      for (const auto& [name, value] : tags_) r.push_back({name, value});
      return r;
    });
    // The time of the exposure is preferred over the time of the last change.
    spec.Method("DateTime", [this](Args&) { return Lookup({"DateTimeOriginal", "DateTime"}); });
    spec.Method("TimeZone", [this](Args&) { return Lookup({"OffsetTimeOriginal", "OffsetTime"}); });
    spec.Method("LatLong", [this](Args&) -> HostValue {
      auto lat = Degrees(static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE),
                         static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), 'S');
      auto lon = Degrees(static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE),
                         static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), 'W');
      // A position needs both halves; one alone yields the empty value.
      if (!lat || !lon) return HostValue();
      return HostRecord{{"Lat", *lat}, {"Long", *lon}};
    });
    spec.Method("Thumbnail", [this](Args&) -> HostValue {
      if (!data_ || !data_->data || data_->size == 0) return HostValue();
      return Bytes(data_->data, data_->data + data_->size);
    });
    spec.Method("String", [this](Args&) {
      std::string out;
      for (const auto& [name, value] : tags_) out += fmt::format("{:>30}: {}\n", name, value);
      return HostValue(out);
    });
    spec.Method("JSON", [this](Args&) {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [name, value] : tags_) j[name] = value;
      return HostValue(j.dump());
    });
  }

  // Has to run once after construction, as ReadExif does: before it the tag list is empty, and a
  // second run would list every tag twice. The order of the directories decides which of several
  // equal names Get finds.
  void Collect() {
    if (!data_) return;
    for (int ifd = 0; ifd < EXIF_IFD_COUNT; ++ifd) {
      ExifContent* c = data_->ifd[ifd];
      for (unsigned i = 0; c && i < c->count; ++i) Add(c->entries[i]);
    }
    ExifMnoteData* note = exif_data_get_mnote_data(data_);
    for (unsigned i = 0; note && i < exif_mnote_data_count(note); ++i) {
      const char* name = exif_mnote_data_get_name(note, i);
      // Longer values are cut to fit this buffer; the zero fill leaves an empty string when
      // nothing is written.
      char buf[1024] = {};
      if (name && exif_mnote_data_get_value(note, i, buf, sizeof buf)) tags_.emplace_back(name, buf);
    }
  }

 private:
  void Add(ExifEntry* e) {
    // The same tag number can mean different things in different directories, so the name is
    // looked up with the entry's own directory. Tags libexif has no name for are left out.
    const char* name = exif_tag_get_name_in_ifd(e->tag, exif_entry_get_ifd(e));
    if (!name) return;
    char buf[1024] = {};
    exif_entry_get_value(e, buf, sizeof buf);
    tags_.emplace_back(name, buf);
  }
  HostValue Lookup(std::initializer_list<std::string_view> names) const {
    // The outer loop runs over the wanted names, so their order decides and not the order in which
    // the tags were stored.
    for (std::string_view n : names)
      for (const auto& [name, value] : tags_)
        if (name == n) return value;
    return HostValue();
  }
  // Adds up degrees, minutes and seconds, divided by 1, 60 and 3600. 48/1, 30/1 and 0/1 give 48 +
  // 0.5 + 0 = 48.5, and a reference of S turns that into -48.5.
  std::optional<double> Degrees(ExifTag tag, ExifTag ref_tag, char negative) const {
    ExifEntry* e = exif_content_get_entry(data_->ifd[EXIF_IFD_GPS], tag);
    if (!e || e->format != EXIF_FORMAT_RATIONAL || e->components < 3) return std::nullopt;
    const ExifByteOrder order = exif_data_get_byte_order(data_);
    double v = 0, unit = 1;
    for (int i = 0; i < 3; ++i, unit *= 60) {
      // Each rational takes 8 bytes, a 4-byte numerator and a 4-byte denominator, in the byte
      // order of the block.
      ExifRational r = exif_get_rational(e->data + 8 * i, order);
      if (r.denominator == 0) return std::nullopt;
      v += static_cast<double>(r.numerator) / r.denominator / unit;
    }
    ExifEntry* ref = exif_content_get_entry(data_->ifd[EXIF_IFD_GPS], ref_tag);
    if (ref && ref->data && ref->size > 0 && ref->data[0] == static_cast<unsigned char>(negative)) v = -v;
    return v;
  }

  ExifData* data_;
  std::vector<std::pair<std::string, std::string>> tags_;
};

// The decoded EXIF block of the file, or the empty form when it has none or it is damaged.
std::shared_ptr<ExifObject> ReadExif(const std::string& path) {
  ExifData* data = exif_data_new_from_file(path.c_str());
  // Both the main and the EXIF directory must be empty for the block to be discarded.
  if (data && data->ifd[EXIF_IFD_0]->count == 0 && data->ifd[EXIF_IFD_EXIF]->count == 0) {
    exif_data_unref(data);
    data = nullptr;
  }
  auto obj = std::make_shared<ExifObject>(data);
  obj->Collect();
  return obj;
}

// The fields both metadata functions share; JPEGMetadata appends Exif to a copy.
HostValue MetaRecord(bool valid, uint32_t w, uint32_t h) {
  return HostRecord{{"Valid", valid}, {"Width", w}, {"Height", h}};
}

}  // namespace

HostValue JPEGResample(engine::ScriptRun& se, Args& a) {
  const std::string path = a.Text(0);
  const int64_t max_w = a.Int(1), max_h = a.Int(2), q = a.Int(3);
  // Declared ahead of the work so that its closing message comes after the result message, the
  // order the script tests expect.
  local::TraceScope trace(se, "JPEGResample",
                          fmt::format("resampling JPEG ({}, {}, {}, {})", path, max_w, max_h, q),
                          "JPEG resampling func [done]");
  // A quality outside 1 to 100, including the one scripts get by leaving the argument out, becomes
  // 75.
  const int quality = q >= 1 && q <= 100 ? static_cast<int>(q) : kDefaultQuality;
  static constexpr ResampleKind kJpeg{"JPEGResample", "JPEG", DecodeJpeg};
  return ResampleFile(se, kJpeg, path, max_w, max_h, [quality](const std::string& tmp, const Image& img) {
    return EncodeJpeg(tmp, img, quality);
  });
}

HostValue PNGResample(engine::ScriptRun& se, Args& a) {
  const std::string path = a.Text(0);
  const int64_t max_w = a.Int(1), max_h = a.Int(2);
  local::TraceScope trace(se, "PNGResample", fmt::format("resampling PNG ({}, {}, {})", path, max_w, max_h),
                          "PNG resampling func [done]");
  static constexpr ResampleKind kPng{"PNGResample", "PNG", DecodePng};
  // EncodePng already has the signature ResampleFile calls, and PNG has no quality to bind, so no
  // lambda is needed.
  return ResampleFile(se, kPng, path, max_w, max_h, EncodePng);
}

HostValue JPEGMetadata(engine::ScriptRun& se, Args& a) {
  const std::string path = a.Text(0);
  local::TraceScope trace(se, "JPEGMetadata", fmt::format("extracting EXIF from JPEG: {}", path),
                          "EXIF extraction func [done]");
  // Failures return the same fields as a success, with an Exif object that holds no tags, so a
  // script can ask for the tags without testing Valid first.
  auto failed = [&](const std::string& why) {
    se.logError("JPEGMetadata", fmt::format("failed to extract EXIF from JPEG: {} [{}]", path, why));
    HostRecord r = *MetaRecord(false, 0, 0).AsRecord();
    r.push_back({"Exif", HostValue(std::shared_ptr<HostObject>(std::make_shared<ExifObject>(nullptr)))});
    return HostValue(std::move(r));
  };
  FilePtr f = OpenFile(path, "rb");
  // errno is read straight after the failed open, before another call can overwrite it.
  if (!f) return failed(std::strerror(errno));
  JpegDecoder d;
  if (!JpegHeader(d, f.get())) return failed("not a readable JPEG header");
  // The dimensions come from the header alone and aren't held to the pixel limit, because no
  // pixels are allocated. A file too large to resample still reports its size.
  HostRecord r = *MetaRecord(true, d.info.image_width, d.info.image_height).AsRecord();
  // Reads the file a second time through libexif. Missing or unusable EXIF data doesn't make the
  // result invalid, it only leaves Exif without tags.
  r.push_back({"Exif", HostValue(std::shared_ptr<HostObject>(ReadExif(path)))});
  se.logDebug("JPEGMetadata", fmt::format("EXIF extracted from JPEG: {} ", path));
  return r;
}

HostValue PNGMetadata(engine::ScriptRun& se, Args& a) {
  const std::string path = a.Text(0);
  local::TraceScope trace(se, "PNGMetadata", fmt::format("extracting metadata from PNG: {}", path),
                          "Metadata extraction func [done]");
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, path.c_str())) {
    // libpng has put its reason into pi.message.
    se.logError("PNGMetadata", fmt::format("failed to extract metadata from PNG: {} [{}]", path, pi.message));
    return MetaRecord(false, 0, 0);
  }
  // Releases only libpng's internal state; the width and height stored in pi stay readable for the
  // record.
  png_image_free(&pi);
  se.logDebug("PNGMetadata", fmt::format("Metadata extracted from PNG: {} ", path));
  return MetaRecord(true, pi.width, pi.height);
}

void InstallImageFuncs(Runtime& rt, engine::ScriptRun& run) {
  static constexpr local::NamedFn kFns[] = {
      {"JPEGResample", JPEGResample},
      {"JPEGMetadata", JPEGMetadata},
      {"PNGResample", PNGResample},
      {"PNGMetadata", PNGMetadata},
  };
  local::InstallFunctions(run, rt, kFns);
}

}  // namespace skrivo::api::images
