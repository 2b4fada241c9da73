// The import of the previous major version's configuration: one encrypted JSON file per item
// (scripts, named secrets, API keys, cron jobs), each stored once through the configuration
// store; items already stored are skipped.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nakku/crypto.h"

namespace movrit::cmd {

// The key text version 3 fell back to when DORVIK_EK was not set.
inline constexpr std::string_view kV3FallbackPassPhrase =
    "Quick amber lamps hum beside wax pylons every dawn";
// The environment variable that replaces the fallback key text (as --pass-phrase does).
inline constexpr const char* kV3PassPhraseEnv = "MOVRIT_V3_PASS_PHRASE";

// <common application data folder>/Tarvoline.me/MovritV1
[[nodiscard]] std::string defaultV3CfgDir();

// The key of every item file: the SHA-256 digest of the first of --pass-phrase, DORVIK_EK,
// VELKOR_EK, MOVRIT_V3_PASS_PHRASE and the built-in fallback; a warning goes to err before the
// built-in fallback is used.
[[nodiscard]] nakku::SealKey v3DeriveKey(const std::optional<std::string>& pass_phrase, std::ostream& err);

// The plain text of an item file: 12-byte nonce, then AES-256-GCM ciphertext and tag.
[[nodiscard]] base::Result<std::string> v3Decrypt(std::string_view file, const nakku::SealKey& key);

}  // namespace movrit::cmd
