// Loading of SSH private keys (OpenSSH, PEM and PuTTY key files) for public-key logins.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ssh_key_struct;

namespace skrivo::localutil {

// One private key ready to sign (a libssh key; it stays owned by the signer).
class SSHSigner {
 public:
  explicit SSHSigner(ssh_key_struct* key) : key_(key) {}
  ~SSHSigner();
  SSHSigner(const SSHSigner&) = delete;
  SSHSigner& operator=(const SSHSigner&) = delete;

  ssh_key_struct* key() const { return key_; }
  // The key's SSH type name, such as "ssh-rsa" or "ssh-ed25519".
  std::string Type() const;
  // The public key as an authorized_keys line without comment ("ssh-rsa AAAA...").
  std::string PublicKey() const;

 private:
  ssh_key_struct* key_;
};

// A public-key authentication method with its signers.
struct SSHAuthMethod {
  std::vector<std::shared_ptr<const SSHSigner>> signers;
};

// Reads a key file: a PuTTY key when its name ends in ".ppk" (any letter case), else an
// OpenSSH or PEM key. The pass phrase may be empty.
base::Result<SSHAuthMethod> LoadSSHKeyFile(std::string_view path, std::string_view passphrase);
// An OpenSSH or PEM key from its text.
base::Result<SSHAuthMethod> LoadSSHKeyPEM(std::span<const uint8_t> key, std::string_view passphrase);

}  // namespace skrivo::localutil
