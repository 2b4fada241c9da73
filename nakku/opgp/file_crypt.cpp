#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "nakku/durable_file.h"
#include "nakku/opgp/files.h"
#include "nakku/opgp/rnp_util.h"

namespace nakku::opgp {
namespace {

// The start of the input, to tell an armored block of another kind from a message.
std::string Peek(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The rights a file created here would get: those of the file it replaces, else the default
// ones under the process's umask (read from /proc: umask() itself would change it for every
// thread while it is read).
mode_t ReplacementMode(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 0666 & ~mask;
}

// A private temporary file beside target that becomes target only when Commit is called;
// otherwise it is removed.
class PendingFile {
 public:
  ~PendingFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  base::Status Create(const std::string& target, FileStream& stream) {
    std::filesystem::path t(target);
    std::filesystem::path dir = t.parent_path();
    std::string name = (dir.empty() ? std::filesystem::path(".") : dir) / ("." + t.filename().string() + ".XXXXXX");
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "create temporary file for", target));
    temp_ = name;
    target_ = target;
    stream.Adopt(fd, name);
    return base::Ok();
  }
  base::Status Commit(FileStream& stream) {
    if (::fchmod(stream.fd(), ReplacementMode(target_)) != 0)
      return base::Fail(base::Error::FromErrno(errno, "chmod", temp_));
    // Synced before the rename and the folder after, so a power cut leaves the old target or
    // the whole new one.
    RETURN_IF_ERROR(nakku::SyncDescriptor(stream.fd(), temp_));
    RETURN_IF_ERROR(stream.Close());
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
      return base::Fail(base::Error::FromErrno(errno, "rename", target_));
    temp_.clear();
    return nakku::SyncParentFolder(target_);
  }

 private:
  std::string temp_, target_;
};

// Failures while the message's header is read: the key does not fit or cannot be unlocked.
bool KeyFailure(rnp_result_t rc) {
  return rc == RNP_ERROR_NO_SUITABLE_KEY || rc == RNP_ERROR_DECRYPT_FAILED || rc == RNP_ERROR_BAD_PASSWORD ||
         rc == RNP_ERROR_KEY_NOT_FOUND;
}

}  // namespace

base::Status EncryptFile(const std::string& input, const std::string& output, const std::string& public_key) {
  Ffi ffi;
  RETURN_IF_ERROR(ffi.Open());
  auto key = LoadKeyFile(ffi, public_key, KeyKind::kPublic);
  if (!key) return base::Fail(base::Error::WithCause("error creating entity for encryption", key.error()));
  FileStream in, out;
  LibStreams s;
  RETURN_IF_ERROR(OpenFileStreams(input, output, in, out, s));

  EncryptOp op;
  rnp_result_t rc = rnp_op_encrypt_create(op.out(), ffi.get(), s.input, s.output);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_add_recipient(op.get(), key->get());
  if (rc != RNP_SUCCESS) return base::Fail(RnpError("error creating entity for encryption", rc));
  // AES-128 is the cipher every implementation has; the data is left uncompressed.
  rc = rnp_op_encrypt_set_cipher(op.get(), "AES128");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_armor(op.get(), true);
  if (rc != RNP_SUCCESS) return base::Fail(RnpError("error creating entity for encryption", rc));
  rc = rnp_op_encrypt_execute(op.get());
  if (rc == RNP_ERROR_NO_SUITABLE_KEY) return base::Fail(RnpError("error creating entity for encryption", rc));
  if (rc == RNP_SUCCESS) rc = s.FinishOutput();
  base::Status closed = out.Close();
  if (rc != RNP_SUCCESS || !closed) {
    base::Error cause = !in.error().ok()    ? in.error()
                        : !out.error().ok() ? out.error()
                        : !closed           ? closed.error()
                                            : RnpError("encrypt", rc);
    return base::Fail(base::Error::WithCause("error writing encrypted file", cause));
  }
  return base::Ok();
}

base::Status DecryptFile(const std::string& input, const std::string& output, const std::string& private_key,
                         const DecryptOptions& options) {
  Ffi ffi;
  RETURN_IF_ERROR(ffi.Open());
  auto key = LoadKeyFile(ffi, private_key, KeyKind::kPrivate);
  if (!key) return base::Fail(base::Error::WithCause("error creating entity for decryption", key.error()));
  RETURN_IF_ERROR(SetKeyPassphrase(ffi, &options.passphrase));
  FileStream in, out;
  if (auto st = in.OpenRead(input); !st) return base::Fail(base::Error::WithCause("error opening input file", st.error()));
  std::string_view type = ArmorType(Peek(in.fd()));
  if (!type.empty() && type != "PGP MESSAGE") return base::Fail(base::Error("invalid message type"));
  PendingFile pending;
  if (auto st = pending.Create(output, out); !st)
    return base::Fail(base::Error::WithCause("error creating output file", st.error()));
  LibStreams s;
  ASSIGN_OR_RETURN(s.input, in.Input());
  ASSIGN_OR_RETURN(s.output, out.Output());

  VerifyOp op;
  rnp_result_t rc = rnp_op_verify_create(op.out(), ffi.get(), s.input, s.output);
  if (rc == RNP_SUCCESS) rc = rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
  if (rc == RNP_SUCCESS) rc = rnp_op_verify_execute(op.get());
  if (rc != RNP_SUCCESS) {
    if (!in.error().ok() || !out.error().ok())
      return base::Fail(base::Error::WithCause("error reading encrypted file", !in.error().ok() ? in.error() : out.error()));
    // Nothing came out yet: the message could not be opened at all.
    if (KeyFailure(rc) || out.bytes() == 0)
      return base::Fail(base::Error::WithCause("error reading message", RnpError("decrypt", rc)));
    return base::Fail(base::Error::WithCause("error reading encrypted file", RnpError("decrypt", rc)));
  }
  if (auto st = CheckProtection(op.get(), options.allow_unprotected); !st)
    return base::Fail(base::Error::WithCause("error reading encrypted file", st.error()));
  rc = s.FinishOutput();
  if (rc != RNP_SUCCESS)
    return base::Fail(base::Error::WithCause("error reading encrypted file",
                                             !out.error().ok() ? out.error() : RnpError("write", rc)));
  if (auto st = pending.Commit(out); !st)
    return base::Fail(base::Error::WithCause("error creating output file", st.error()));
  return base::Ok();
}

}  // namespace nakku::opgp
