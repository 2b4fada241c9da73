// OpenPGP messages encrypted with a pass phrase, streamed between caller-supplied sources and
// sinks so that no message is held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace nakku::opgp {

// Fills the buffer with up to its size in bytes; 0 means the end of the data.
using StreamSource = std::function<base::Result<size_t>(std::span<uint8_t>)>;
// Takes all of the bytes or fails.
using StreamSink = std::function<base::Status(std::span<const uint8_t>)>;

// Writes a binary OpenPGP message of the source's bytes, encrypted with the pass phrase under
// AES-256 (a symmetric-key encrypted session key, then integrity-protected data).
[[nodiscard]] base::Status EncryptWithPassphrase(std::string_view passphrase, const StreamSource& source,
                                                 const StreamSink& sink);

// Writes the literal data of a pass-phrase encrypted message (binary or armored). The pass
// phrase is tried once; a message without integrity protection is refused; signatures inside
// are not checked. On failure the sink may already hold unauthenticated bytes: the caller
// discards them.
[[nodiscard]] base::Status DecryptWithPassphrase(std::string_view passphrase, const StreamSource& source,
                                                 const StreamSink& sink);

}  // namespace nakku::opgp
