// Pieces shared by the OpenPGP operations over librnp: handles that free themselves, files
// the library reads and writes through callbacks (so that a file error keeps its own text),
// and key files loaded into a key ring of one operation.
#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nakku::opgp {

// "what: library text".
base::Error RnpError(std::string_view what, rnp_result_t code);

// An operation of the library, destroyed with its owner.
template <typename T, rnp_result_t (*Destroy)(T)>
class Op {
 public:
  Op() = default;
  ~Op() {
    if (op_) Destroy(op_);
  }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  T* out() { return &op_; }
  T get() const { return op_; }

 private:
  T op_ = nullptr;
};
using EncryptOp = Op<rnp_op_encrypt_t, rnp_op_encrypt_destroy>;
using VerifyOp = Op<rnp_op_verify_t, rnp_op_verify_destroy>;
using SignOp = Op<rnp_op_sign_t, rnp_op_sign_destroy>;
using GenerateOp = Op<rnp_op_generate_t, rnp_op_generate_destroy>;

// A key ring of its own for one operation, public and secret keys in memory.
class Ffi {
 public:
  Ffi() = default;
  ~Ffi();
  Ffi(const Ffi&) = delete;
  Ffi& operator=(const Ffi&) = delete;
  [[nodiscard]] base::Status Open();
  rnp_ffi_t get() const { return ffi_; }

 private:
  rnp_ffi_t ffi_ = nullptr;
};

class KeyHandle {
 public:
  KeyHandle() = default;
  explicit KeyHandle(rnp_key_handle_t h) : h_(h) {}
  ~KeyHandle();
  KeyHandle(KeyHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  KeyHandle& operator=(KeyHandle&& o) noexcept;
  rnp_key_handle_t get() const { return h_; }
  // The primary key's fingerprint in upper-case hex, empty when it cannot be read.
  std::string Fingerprint() const;

 private:
  rnp_key_handle_t h_ = nullptr;
};

// A file descriptor that the library reads or writes through callbacks. The first operating-
// system error is kept, and so is the number of bytes moved.
class FileStream {
 public:
  FileStream() = default;
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  [[nodiscard]] base::Status OpenRead(const std::string& path);
  // Creates or empties path.
  [[nodiscard]] base::Status OpenWrite(const std::string& path);
  // Adopts an open descriptor (a temporary file).
  void Adopt(int fd, std::string path);
  // Closes and reports a failure of the close itself (a write the system could not complete).
  [[nodiscard]] base::Status Close();

  // A library stream over this file; destroyed by the caller with rnp_input_destroy or
  // rnp_output_destroy.
  [[nodiscard]] base::Result<rnp_input_t> Input();
  [[nodiscard]] base::Result<rnp_output_t> Output();

  int fd() const { return fd_; }
  const base::Error& error() const { return err_; }
  uint64_t bytes() const { return bytes_; }

 private:
  static bool ReadCb(void* ctx, void* buf, size_t len, size_t* read);
  static bool WriteCb(void* ctx, const void* buf, size_t len);

  int fd_ = -1;
  std::string path_;
  base::Error err_;
  uint64_t bytes_ = 0;
};

// Library streams that free themselves.
struct LibStreams {
  rnp_input_t input = nullptr;
  rnp_output_t output = nullptr;
  ~LibStreams();
  // Flushes the output into its file and frees it; a failure to write shows here.
  rnp_result_t FinishOutput();
};

// Opens input for reading and output for writing (created or emptied) and sets up the
// library streams over both, with the messages every file operation gives for these steps.
[[nodiscard]] base::Status OpenFileStreams(const std::string& input, const std::string& output, FileStream& in,
                                           FileStream& out, LibStreams& s);

enum class KeyKind { kPublic, kPrivate };

// Reads a key file (armored or binary) into the key ring and returns the file's first key.
// For kPrivate the file must be a private-key block; for kPublic a public-key block.
[[nodiscard]] base::Result<KeyHandle> LoadKeyFile(Ffi& ffi, const std::string& path, KeyKind kind);

// The block type of ASCII armor at the start of data ("PGP MESSAGE"), empty when data does
// not start with an armor line.
std::string_view ArmorType(std::string_view data);
// The tag of the binary packet that starts data, -1 when data starts with no packet header.
int FirstPacketTag(std::string_view data);

// After a message was read: fails unless it was encrypted with integrity protection that held,
// or, with allow_unprotected, also when it had no protection at all.
[[nodiscard]] base::Status CheckProtection(rnp_op_verify_t op, bool allow_unprotected);

// The whole of a small file (keys, signatures); larger than max_size fails.
[[nodiscard]] base::Result<std::string> ReadSmallFile(const std::string& path, size_t max_size);

// Hands the pass phrase to the library when it asks for a key's; none when it is empty.
[[nodiscard]] base::Status SetKeyPassphrase(Ffi& ffi, const std::string* passphrase);

}  // namespace nakku::opgp
