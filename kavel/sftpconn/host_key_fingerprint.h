// Host-key fingerprints as administrators copy them: from "ssh-keygen -l", "ssh-keyscan" piped
// to it, or a page that shows the digest with or without its prefix and padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavel/sftpconn/connection.h"

namespace kavel::sftpconn {

enum class HostKeyHash { kMD5, kSHA1, kSHA256 };

// The digest that a configured fingerprint names. White space around it is ignored; the
// hash's prefix ("MD5:", "SHA1:", "SHA256:", in any case) is optional; base64 may keep or
// drop its padding; MD5 hex may be in either case, with or without colons. nullopt when the
// text is not that hash's form or not a digest of its length.
[[nodiscard]] std::optional<std::string> DecodeHostKeyFingerprint(HostKeyHash hash, std::string_view text);

// Whether a configured fingerprint names the server's key: the decoded bytes are compared, so
// every spelling above of the same digest matches and any other text does not.
[[nodiscard]] bool HostKeyFingerprintIs(HostKeyHash hash, std::string_view configured, const HostKeyPrints& server);

}  // namespace kavel::sftpconn
