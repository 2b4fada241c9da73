/*
 * Seals and unseals values under one key derived at construction; short plaintexts first look for
 * their sealed form in an LRU cache keyed by the plaintext itself.
 */
#include "ostrel/engine/value_cipher.h"

namespace ostrel::engine {

ValueCipher::ValueCipher(std::string_view passphrase, int cache_entries, int small_limit)
    : key_(nakku::DeriveSealKey(passphrase)),
      small_limit_(static_cast<size_t>(small_limit)),
      encrypted_cache_(cache_entries) {}

base::Result<std::string> ValueCipher::Encrypt(std::string_view plaintext) {
  if (plaintext.size() >= small_limit_) return Seal(plaintext);
  if (auto hit = encrypted_cache_.Get(plaintext)) return std::move(*hit);
  ASSIGN_OR_RETURN(std::string sealed, Seal(plaintext));
  // No generation token is needed: key_ is set once, so a cached form stays openable. A failed
  // seal returns earlier and caches nothing.
  encrypted_cache_.Put(plaintext, sealed);
  return sealed;
}

base::Result<std::string> ValueCipher::Seal(std::string_view plaintext) const {
  return nakku::Seal(key_, plaintext);
}

base::Status ValueCipher::Open(std::string_view stored, std::string& plaintext) const {
  return nakku::Unseal(key_, stored, plaintext);
}

}  // namespace ostrel::engine
