/*
 * Makes an OpenPGP key pair in a key ring that lives for one call and writes it to a folder as two
 * armored files, the key name plus .privkey and .pubkey. RSA uses one key for signing and
 * encrypting, while the other choice pairs an EdDSA primary key with a Curve25519 encryption
 * subkey. The passphrase provider is registered before generation, so the library can ask for the
 * passphrase while it works with the new key. Both exports are complete in memory before the first
 * file is opened, so a failed generation or export leaves existing files as they were.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "nakku/opgp/files.h"
#include "nakku/opgp/rnp_util.h"

namespace nakku::opgp {
namespace {

constexpr int kMinRSABits = 1024;

// Generates the key (and, for Curve25519, its encryption subkey) into the key ring.
base::Result<KeyHandle> Generate(Ffi& ffi, const std::string& user_id, int bits, const KeyOptions& o) {
  const bool rsa = o.algorithm == KeyAlgorithm::kRSA;
  GenerateOp primary;
  // Each later step runs only while rc is still success, so the code reported at the end is that
  // of the first step that failed.
  rnp_result_t rc = rnp_op_generate_create(primary.out(), ffi.get(), rsa ? "RSA" : "EDDSA");
  // GenerateKeyFiles has already refused RSA sizes below kMinRSABits, so the cast never sees a
  // negative number.
  if (rc == RNP_SUCCESS && rsa) rc = rnp_op_generate_set_bits(primary.get(), static_cast<uint32_t>(bits));
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_userid(primary.get(), user_id.c_str());
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_hash(primary.get(), "SHA256");
  // No expiry: the files are handed to partners, and a key that lapses would stop transfers.
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_expiration(primary.get(), 0);
  // RSA gets all three uses. EdDSA can only sign, so it gets certify and sign, and the ECDH subkey
  // below takes over encrypt.
  for (const char* use : {"certify", "sign", "encrypt"}) {
    if (rc == RNP_SUCCESS && (rsa || std::string_view(use) != "encrypt"))
      rc = rnp_op_generate_add_usage(primary.get(), use);
  }
  if (rc == RNP_SUCCESS && !o.passphrase.empty())
    rc = rnp_op_generate_set_protection_password(primary.get(), o.passphrase.c_str());
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(primary.get());
  rnp_key_handle_t h = nullptr;
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_get_key(primary.get(), &h);
  if (rc != RNP_SUCCESS) return base::Fail(RnpError("primary key", rc));
  KeyHandle key(h);
  if (rsa) return key;

  GenerateOp sub;
  // No handle to the subkey is kept: it belongs to the primary key in the ring, and Export reaches
  // it through RNP_KEY_EXPORT_SUBKEYS.
  rc = rnp_op_generate_subkey_create(sub.out(), ffi.get(), key.get(), "ECDH");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_curve(sub.get(), "Curve25519");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_add_usage(sub.get(), "encrypt");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_hash(sub.get(), "SHA256");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_expiration(sub.get(), 0);
  // The subkey's secret part is protected separately, so it gets the same passphrase and one
  // passphrase opens both.
  if (rc == RNP_SUCCESS && !o.passphrase.empty())
    rc = rnp_op_generate_set_protection_password(sub.get(), o.passphrase.c_str());
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(sub.get());
  if (rc != RNP_SUCCESS) return base::Fail(RnpError("encryption subkey", rc));
  return key;
}

// The armored export of the key with its subkeys.
base::Result<std::string> Export(const KeyHandle& key, bool secret) {
  rnp_output_t out = nullptr;
  if (auto rc = rnp_output_to_memory(&out, 0); rc != RNP_SUCCESS) return base::Fail(RnpError("output", rc));
  uint32_t flags = RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS |
                   (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC);
  rnp_result_t rc = rnp_key_export(key.get(), out, flags);
  uint8_t* buf = nullptr;
  size_t len = 0;
  // With false the library lends its own buffer instead of copying it, so text must be built
  // before out is destroyed.
  if (rc == RNP_SUCCESS) rc = rnp_output_memory_get_buf(out, &buf, &len, false);
  std::string text = rc == RNP_SUCCESS ? std::string(reinterpret_cast<char*>(buf), len) : std::string();
  rnp_output_destroy(out);
  if (rc != RNP_SUCCESS) return base::Fail(RnpError("export", rc));
  return text;
}

// Creates or empties path and writes data. A private file is made owner-only before anything
// is written to it, also when it existed with wider rights.
base::Status WriteKeyFile(const std::string& path, const std::string& data, bool owner_only) {
  FileStream f;
  // The mode counts only when the file is created, and the umask narrows it: 0666 under umask 022
  // gives 0644. An existing file keeps its rights, which is why the private case needs the fchmod
  // below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  // From here f owns the descriptor, so the early returns below close it.
  f.Adopt(fd, path);
  if (owner_only && ::fchmod(fd, 0600) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write", path));
    // A write may take only part of the data: if 1000 of 3000 bytes went out, the next round
    // starts at offset 1000 and asks for 2000.
    done += static_cast<size_t>(n);
  }
  return f.Close();
}

}  // namespace

base::Status GenerateKeyFiles(const std::string& folder, const std::string& key_name, int bits,
                              const KeyOptions& options) {
  const bool rsa = options.algorithm == KeyAlgorithm::kRSA;
  const char* gen_failed = rsa ? "error generating RSA key: " : "error generating Curve25519 key: ";
  // 1023 fails and 1024 passes. For Curve25519 bits is ignored, so whatever value is passed has no
  // effect.
  if (rsa && bits < kMinRSABits)
    return base::Fail(base::Errorf("{}key size {} is below {} bits", gen_failed, bits, kMinRSABits));
  Ffi ffi;
  RETURN_IF_ERROR(ffi.Open());
  // The provider keeps a pointer to the caller's passphrase, which must stay unchanged while ffi
  // is in use.
  RETURN_IF_ERROR(SetKeyPassphrase(ffi, &options.passphrase));
  auto key = Generate(ffi, key_name, bits, options);
  if (!key) return base::Fail(base::Error::Wrap(key.error(), gen_failed));

  auto priv = Export(*key, true);
  if (!priv) {
    return base::Fail(base::Wrapf(priv.error(), "error encoding private key: error serializing private key: "));
  }
  auto pub = Export(*key, false);
  if (!pub) return base::Fail(base::Wrapf(pub.error(), "error encoding public key: error serializing public key: "));

  const std::filesystem::path dir(folder);
  // The private file goes first. If the public file then fails, the new .privkey stays in the
  // folder.
  if (auto st = WriteKeyFile((dir / (key_name + ".privkey")).string(), *priv, true); !st)
    return base::Fail(base::Wrapf(st.error(), "error writing private key to file: "));
  if (auto st = WriteKeyFile((dir / (key_name + ".pubkey")).string(), *pub, false); !st)
    return base::Fail(base::Wrapf(st.error(), "error writing public key to file: "));
  return base::Ok();
}

}  // namespace nakku::opgp
