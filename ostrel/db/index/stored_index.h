// What the two stored index kinds (single-field and compound) share: their identity and
// uniqueness, the prefix of their entry keys, and the write of their metadata record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrel/db/index/index_common.h"
#include "ostrel/db/index/index_kind.h"
#include "ostrel/engine_interface.h"
#include "ostrel/types.h"

namespace ostrel::db::index {

class storedIndex : public indexBase, public IndexKeySpace {
 public:
  // Index
  std::string Collection() const override { return collection_; }
  std::string ID() const override { return id_; }
  bool IsUnique() const override { return type_ == IndexType::Unique; }
  std::string Name() const override { return name_; }
  IndexType Type() const override { return type_; }

  // IndexKeySpace
  std::string entryPrefix() const override { return prefix_; }

 protected:
  storedIndex(indexKind kind, EnginePtr engine, std::string id, std::string collection, std::string name,
              IndexType type, std::string prefix);
  // Stores text as the index's metadata record; failure_message heads the error.
  base::Status putMetadata(const std::string& text, std::string_view failure_message);

  EnginePtr engine_;
  std::string id_;
  std::string collection_;
  std::string name_;
  IndexType type_;
  std::string prefix_;
};

}  // namespace ostrel::db::index
