/*
 * Keeps the identity and entry-key prefix that the stored index kinds share, and writes an index's
 * metadata record under a key made from its id.
 */
#include "ostrel/db/index/stored_index.h"

#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {

storedIndex::storedIndex(indexKind kind, EnginePtr engine, std::string id, std::string collection,
                         std::string name, IndexType type, std::string prefix)
    : indexBase(kind),
      engine_(std::move(engine)),
      id_(std::move(id)),
      collection_(std::move(collection)),
      name_(std::move(name)),
      type_(type),
      prefix_(std::move(prefix)) {}

base::Status storedIndex::putMetadata(const std::string& text, std::string_view failure_message) {
  // This goes straight to the engine, not into a caller's batch.
  if (auto st = engine_->Put(IndexBg(), makeIndexMetaKeyForEngine(id_), text); !st) {
    return base::Fail(WrapErrorMessage(st.error(), std::string(failure_message)));
  }
  return base::Ok();
}

}  // namespace ostrel::db::index
