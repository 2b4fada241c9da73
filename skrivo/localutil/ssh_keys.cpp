/*
 * Loads SSH private keys into signers that own a libssh key and free it when the last shared
 * pointer goes. OpenSSH and PEM text goes straight to libssh. A file ending in ".ppk" is parsed,
 * decrypted and converted to PEM first, then takes the same last step.
 */
#include "skrivo/localutil/ssh_keys.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "skrivo/localutil/ppk.h"

namespace skrivo::localutil {
namespace {

// Key text that is wiped when it goes.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The extension of the last path element ("/" or "\" separated), lower case; "" without one.
std::string Extension(std::string_view path) {
  // Only the last element counts: "/keys.d/ID.PPK" gives ".ppk", and "/keys.d/id" gives "" despite
  // the dot in the directory.
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// A guess from the text that only picks the error message after a failed import; it does not
// decide how a key is read.
bool LooksPassphraseProtected(std::string_view text) {
  if (text.find("ENCRYPTED") != std::string_view::npos) return true;  // PEM and PKCS#8 forms
  // An OpenSSH key names its cipher inside the base64 body; "none" encodes as "bm9uZQ".
  return text.find("BEGIN OPENSSH PRIVATE KEY") != std::string_view::npos &&
         text.find("AAAABG5vbmUAAAAEbm9uZQ") == std::string_view::npos;
}

// Without a pass phrase nothing may ask for one on a terminal: the question is refused.
int NoPassphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

base::Result<std::shared_ptr<const SSHSigner>> ParsePrivateKey(std::string_view key, std::string_view passphrase) {
  // The copies supply the terminating zero that libssh's C strings need and a string_view may
  // lack.
  SecretText text{std::string(key)};
  SecretText pass{std::string(passphrase)};
  ssh_key parsed = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.text.c_str(), pass.text.empty() ? nullptr : pass.text.c_str(),
                                         NoPassphrase, nullptr, &parsed);
  if (rc != SSH_OK || parsed == nullptr) {
    if (passphrase.empty() && LooksPassphraseProtected(key))
      return base::Fail(base::Error("ssh: this private key is passphrase protected"));
    if (text.text.find("PRIVATE KEY") == std::string::npos) return base::Fail(base::Error("ssh: no key found"));
    return base::Fail(base::Error(passphrase.empty() ? "ssh: cannot parse the private key"
                                                     : "ssh: cannot decode the private key (wrong pass phrase?)"));
  }
  // From here the signer owns the parsed key and frees it.
  return std::shared_ptr<const SSHSigner>(std::make_shared<SSHSigner>(parsed));
}

base::Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", p));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file sets the failure on s, not on in, so it comes back as empty text and is refused
  // by the key parsers.
  if (in.bad()) return base::Fail(base::Error::FromErrno(errno, "read", p));
  return s.str();
}

}  // namespace

SSHSigner::~SSHSigner() { ssh_key_free(key_); }

std::string SSHSigner::Type() const {
  const char* name = ssh_key_type_to_char(ssh_key_type(key_));
  return name ? name : "";
}

std::string SSHSigner::PublicKey() const {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key_, &b64) != SSH_OK || b64 == nullptr) return "";
  std::string out = Type() + " " + b64;
  // libssh allocated this text, so it has to be released by libssh's own function.
  ssh_string_free_char(b64);
  return out;
}

base::Result<SSHAuthMethod> LoadSSHKeyPEM(std::span<const uint8_t> key, std::string_view passphrase) {
  ASSIGN_OR_RETURN(auto signer, ParsePrivateKey(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                                passphrase));
  return SSHAuthMethod{{std::move(signer)}};
}

base::Result<SSHAuthMethod> LoadSSHKeyFile(std::string_view path, std::string_view passphrase) {
  std::string ext = Extension(path);
  ASSIGN_OR_RETURN(std::string content, ReadFile(path));
  SecretText file{std::move(content)};
  if (ext != ".ppk") {
    return LoadSSHKeyPEM(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.text.data()), file.text.size()),
                         passphrase);
  }
  ASSIGN_OR_RETURN(PuttyKeyFile ppk, ParsePuttyKeyFile(file.text));
  ASSIGN_OR_RETURN(std::vector<uint8_t> plain, DecodePuttyPrivateBlob(ppk, passphrase));
  // Declared after plain, so it is destroyed first and wipes the bytes while they still exist, on
  // each return below.
  struct Wipe {
    std::vector<uint8_t>& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{plain};
  // Tested only after decoding, so a wrong pass phrase is reported ahead of an unsupported key
  // type.
  if (ppk.algorithm != "ssh-rsa") return base::Fail(base::Error("the provided key doesn't appear to be in RSA format"));
  ASSIGN_OR_RETURN(std::string pem, PuttyRSAToPEM(ppk.public_blob, plain));
  SecretText pem_text{std::move(pem)};
  // The pass phrase was used up in decoding the PuTTY blob; the PEM made from it is unencrypted.
  ASSIGN_OR_RETURN(auto signer, ParsePrivateKey(pem_text.text, ""));
  return SSHAuthMethod{{std::move(signer)}};
}

}  // namespace skrivo::localutil
