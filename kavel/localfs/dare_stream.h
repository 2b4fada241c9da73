// Streaming encryption and decryption of whole DARE streams, many packages at a time.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "kavel/kavel/io.h"
#include "kavel/localfs/dare.h"

namespace kavel::localfs {

// Bytes moved by a stream operation and its outcome (none on success). The count is kept on
// failure too, for the log.
struct DareResult {
  int64_t bytes = 0;
  base::Error err;
};

// Where the work runs: all on the calling thread, or also on a few helper threads of the
// call's own (joined before it returns), which take turns to read chunks from src and to write
// them to dst in order while the others seal or open theirs. The helpers suit long streams; src
// and dst are then used by one thread at a time, not always the same one.
enum class DareOutput { Inline, Overlapped };

// Encrypts everything src yields (until ErrEOF) into dst as one version-2.0 stream; bytes is
// the encrypted bytes written. An empty source gives an empty stream.
DareResult DareEncrypt(Writer& dst, Reader& src, const DareKey& key, DareCipher cipher,
                       DareOutput output = DareOutput::Inline);

// As DareEncrypt overlapped, into dst from offset on, each chunk written at its place by the
// thread that sealed it as soon as it is sealed, in no particular order (dst must take
// positioned writes from several threads at once). On failure bytes is the stream's bytes
// before the failure, and bytes after them may hold later packages: for a target that is
// discarded when the stream fails.
DareResult DareEncryptAt(WriterAt& dst, int64_t offset, Reader& src, const DareKey& key, DareCipher cipher);

// Decrypts a stream of either version from src into dst; bytes is the plain bytes written.
// Only authenticated packages reach dst; a stream cut short (of version 2.0, without its final
// package) fails with ErrDareTruncated after the packages before the cut.
DareResult DareDecrypt(Writer& dst, Reader& src, const DareKey& key, DareOutput output = DareOutput::Inline);

// Fills buf from r unless r ends first; returns the bytes read and ErrEOF when r ended (with or
// without bytes), or the first failure.
IOResult ReadFull(Reader& r, std::span<uint8_t> buf);

}  // namespace kavel::localfs
