/*
 * Wraps librnp objects and file descriptors in owners that release them, and builds key loading
 * and message checks on top. OpenFileStreams links two FileStreams to library streams, after which
 * the library pulls and pushes data through ReadCb and WriteCb. A system error met there is kept
 * in the FileStream, since a callback can return only true or false. LoadKeyFile reads a whole key
 * file, checks its kind, imports it into the caller's ring and looks up the first reported key by
 * fingerprint. The Ffi must be opened before it is used for that or for a passphrase.
 */
#include "nakku/opgp/rnp_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nakku::opgp {

base::Error RnpError(std::string_view what, rnp_result_t code) {
  return base::Errorf("{}: {}", what, rnp_result_to_string(code));
}

Ffi::~Ffi() {
  if (ffi_) rnp_ffi_destroy(ffi_);
}

base::Status Ffi::Open() {
  if (auto rc = rnp_ffi_create(&ffi_, "GPG", "GPG"); rc != RNP_SUCCESS) return base::Fail(RnpError("ffi", rc));
  return base::Ok();
}

KeyHandle::~KeyHandle() {
  if (h_) rnp_key_handle_destroy(h_);
}

KeyHandle& KeyHandle::operator=(KeyHandle&& o) noexcept {
  // Without this test a self-move would destroy the handle and then keep using it.
  if (this != &o) {
    if (h_) rnp_key_handle_destroy(h_);
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

std::string KeyHandle::Fingerprint() const {
  char* fp = nullptr;
  if (h_ == nullptr || rnp_key_get_fprint(h_, &fp) != RNP_SUCCESS) return {};
  // The text is copied because fp belongs to the library and is released on the next line.
  std::string s = fp;
  rnp_buffer_destroy(fp);
  return s;
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status FileStream::OpenRead(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  path_ = path;
  return base::Ok();
}

base::Status FileStream::OpenWrite(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  path_ = path;
  return base::Ok();
}

void FileStream::Adopt(int fd, std::string path) {
  fd_ = fd;
  path_ = std::move(path);
}

base::Status FileStream::Close() {
  // Closing twice, or closing a stream that was never opened, succeeds and does nothing.
  if (fd_ < 0) return base::Ok();
  int rc = ::close(fd_);
  // Cleared before the result is checked, so the destructor does not close the same number again,
  // which could by then belong to another file.
  fd_ = -1;
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, "close", path_));
  return base::Ok();
}

bool FileStream::ReadCb(void* ctx, void* buf, size_t len, size_t* read) {
  auto* f = static_cast<FileStream*>(ctx);
  for (;;) {
    ssize_t n = ::read(f->fd_, buf, len);
    // Zero bytes also counts as success: with *read at 0 the library sees the end of the input.
    if (n >= 0) {
      *read = static_cast<size_t>(n);
      f->bytes_ += static_cast<uint64_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    // Only the first error is kept, since later ones are often just its consequences.
    if (f->err_.ok()) f->err_ = base::Error::FromErrno(errno, "read", f->path_);
    return false;
  }
}

bool FileStream::WriteCb(void* ctx, const void* buf, size_t len) {
  auto* f = static_cast<FileStream*>(ctx);
  const char* p = static_cast<const char*>(buf);
  // Returning true promises that the whole buffer was written, so short writes are continued:
  // after 100 of 300 bytes, p moves on by 100 and len drops to 200.
  while (len > 0) {
    ssize_t n = ::write(f->fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (f->err_.ok()) f->err_ = base::Error::FromErrno(errno, "write", f->path_);
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    f->bytes_ += static_cast<uint64_t>(n);
  }
  return true;
}

base::Result<rnp_input_t> FileStream::Input() {
  rnp_input_t in = nullptr;
  // The library keeps this as the callback context, so the FileStream must stay in place and
  // outlive the stream. No close callback is given, so destroying the library stream leaves the
  // descriptor open for Close or the destructor.
  if (auto rc = rnp_input_from_callback(&in, ReadCb, nullptr, this); rc != RNP_SUCCESS)
    return base::Fail(RnpError("input", rc));
  return in;
}

base::Result<rnp_output_t> FileStream::Output() {
  rnp_output_t out = nullptr;
  if (auto rc = rnp_output_to_callback(&out, WriteCb, nullptr, this); rc != RNP_SUCCESS)
    return base::Fail(RnpError("output", rc));
  return out;
}

LibStreams::~LibStreams() {
  if (input) rnp_input_destroy(input);
  if (output) rnp_output_destroy(output);
}

// Needs an output that is set. The pointer is cleared after the destroy so that the destructor
// does not free it again, and the result of the finish is saved first because it is the one that
// matters to the caller.
rnp_result_t LibStreams::FinishOutput() {
  rnp_result_t rc = rnp_output_finish(output);
  rnp_output_destroy(output);
  output = nullptr;
  return rc;
}

base::Status OpenFileStreams(const std::string& input, const std::string& output, FileStream& in, FileStream& out,
                             LibStreams& s) {
  // The input is opened first, so a missing input file fails before the output is created or
  // emptied.
  if (auto st = in.OpenRead(input); !st) return base::Fail(base::Error::WithCause("error opening input file", st.error()));
  if (auto st = out.OpenWrite(output); !st)
    return base::Fail(base::Error::WithCause("error creating output file", st.error()));
  // The streams in s point back to in and out, so the caller must let s go before those two.
  ASSIGN_OR_RETURN(s.input, in.Input());
  ASSIGN_OR_RETURN(s.output, out.Output());
  return base::Ok();
}

std::string_view ArmorType(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (!data.starts_with(kBegin)) return {};
  data.remove_prefix(kBegin.size());
  // For "-----BEGIN PGP MESSAGE-----" the prefix is gone by now and the dashes are found at 11,
  // which leaves "PGP MESSAGE". The newline test below refuses dashes that come from a later line.
  size_t end = data.find("-----");
  if (end == std::string_view::npos || data.substr(0, end).find('\n') != std::string_view::npos) return {};
  return data.substr(0, end);
}

int FirstPacketTag(std::string_view data) {
  if (data.empty()) return -1;
  auto b = static_cast<unsigned char>(data[0]);
  // A packet header has its top bit set. Text does not: the "-" of an armor line is 0x2d and gives
  // -1.
  if ((b & 0x80) == 0) return -1;
  // Bit 0x40 marks the new header format with the tag in the low six bits, otherwise the tag sits
  // in bits 2 to 5. Both 0xC5 and 0x95 give tag 5, and 0xC6 and 0x99 give tag 6.
  return (b & 0x40) ? (b & 0x3f) : ((b >> 2) & 0x0f);
}

namespace {

// Key rings of many keys are still small; a bound keeps a wrong path from filling memory.
constexpr size_t kMaxKeyFile = 16 << 20;

// The first "fingerprint" of the library's import report: the file's first key.
std::string FirstFingerprint(const char* report) {
  // A null report is read as empty text, so a failed import yields an empty fingerprint instead of
  // a crash.
  std::string_view r = report ? report : "";
  constexpr std::string_view kField = "\"fingerprint\":\"";
  size_t at = r.find(kField);
  if (at == std::string_view::npos) return {};
  r.remove_prefix(at + kField.size());
  // If the closing quote is absent, find returns npos and substr takes the rest of the report.
  return std::string(r.substr(0, r.find('"')));
}

}  // namespace

base::Result<KeyHandle> LoadKeyFile(Ffi& ffi, const std::string& path, KeyKind kind) {
  const bool priv = kind == KeyKind::kPrivate;
  auto data = ReadSmallFile(path, kMaxKeyFile);
  if (!data) {
    return base::Fail(base::Error::Wrap(data.error(), priv ? "error opening private key: " : "error opening public key: "));
  }
  std::string_view type = ArmorType(*data);
  int tag = FirstPacketTag(*data);
  // Armored data has a type but tag -1, and binary data has a tag but an empty type, so one test
  // covers both forms. Tag 5 is a secret key and tag 6 a public key. Text ahead of the armor line
  // matches neither and is refused.
  bool right_kind = priv ? (type == "PGP PRIVATE KEY BLOCK" || type == "PGP SECRET KEY BLOCK" || tag == 5)
                         : (type == "PGP PUBLIC KEY BLOCK" || tag == 6);
  if (!right_kind) {
    return base::Fail(base::Error(priv ? "invalid private key file: error decoding private key"
                                       : "invalid public key file: error decoding public key"));
  }
  rnp_input_t in = nullptr;
  // With false the input reads straight from data, which must stay alive until the input is
  // destroyed.
  if (auto rc = rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data->data()), data->size(), false);
      rc != RNP_SUCCESS)
    return base::Fail(RnpError("input", rc));
  char* report = nullptr;
  uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS | (priv ? RNP_LOAD_SAVE_SECRET_KEYS : 0);
  rnp_result_t rc = rnp_import_keys(ffi.get(), in, flags, &report);
  rnp_input_destroy(in);
  std::string fp = FirstFingerprint(report);
  rnp_buffer_destroy(report);
  // An import that succeeds without naming a key is a failure too, as there is nothing to look up.
  if (rc != RNP_SUCCESS || fp.empty()) {
    return base::Fail(base::Error::WithCause(priv ? "error reading private key" : "error reading public key",
                                             RnpError("import", rc)));
  }
  rnp_key_handle_t h = nullptr;
  // The lookup can succeed and still find nothing, which shows as a null handle.
  if (rnp_locate_key(ffi.get(), "fingerprint", fp.c_str(), &h) != RNP_SUCCESS || h == nullptr) {
    return base::Fail(base::Error(priv ? "error reading private key" : "error reading public key"));
  }
  KeyHandle key(h);
  if (priv) {
    bool secret = false;
    // The key already owns h here, so this return frees it.
    if (rnp_key_have_secret(h, &secret) != RNP_SUCCESS || !secret)
      return base::Fail(base::Error("invalid private key: error parsing private key"));
  }
  return key;
}

base::Result<std::string> ReadSmallFile(const std::string& path, size_t max_size) {
  FileStream f;
  RETURN_IF_ERROR(f.OpenRead(path));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read", path));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // A file of exactly max_size bytes passes. The test follows each append, so data overshoots
    // the limit by at most one buffer of 16384 bytes.
    if (data.size() > max_size) return base::Fail(base::Errorf("{} is larger than {} bytes", path, max_size));
  }
  return data;
}

base::Status CheckProtection(rnp_op_verify_t op, bool allow_unprotected) {
  char* mode = nullptr;
  bool valid = false;
  if (auto rc = rnp_op_verify_get_protection_info(op, &mode, nullptr, &valid); rc != RNP_SUCCESS)
    return base::Fail(RnpError("protection info", rc));
  std::string m = mode ? mode : "";
  rnp_buffer_destroy(mode);
  // This exception covers only "none" and "cfb". A message that has integrity protection must
  // still pass the valid test below, even with allow_unprotected.
  if (allow_unprotected && (m == "none" || m == "cfb")) return base::Ok();
  if (m == "none") return base::Fail(base::Error("message is not encrypted"));
  if (m == "cfb") return base::Fail(base::Error("message has no integrity protection"));
  if (!valid) return base::Fail(base::Errorf("message failed its integrity check ({})", m));
  return base::Ok();
}

namespace {

bool GivePassphrase(rnp_ffi_t, void* ctx, rnp_key_handle_t key, const char*, char buf[], size_t buf_len) {
  const auto* pass = static_cast<const std::string*>(ctx);
  // A null key means the request is not for a key, so it is refused. The extra byte is the
  // terminator: a passphrase of 10 characters needs a buf_len of at least 11, and a longer one is
  // refused rather than cut.
  if (key == nullptr || pass->empty() || pass->size() + 1 > buf_len) return false;
  std::memcpy(buf, pass->c_str(), pass->size() + 1);
  return true;
}

}  // namespace

base::Status SetKeyPassphrase(Ffi& ffi, const std::string* passphrase) {
  // Only the pointer is stored, so the string must outlive the ring's use of it. The const_cast
  // just fits the void* parameter, as GivePassphrase reads it as const.
  if (auto rc = rnp_ffi_set_pass_provider(ffi.get(), GivePassphrase, const_cast<std::string*>(passphrase));
      rc != RNP_SUCCESS)
    return base::Fail(RnpError("pass provider", rc));
  return base::Ok();
}

}  // namespace nakku::opgp
