// The index registry of one collection: its single-field and compound indexes by name, and the
// one place that keeps them in step with documents (unique pass first, then every index's
// entries, all through one engine batch). Loaded from the "im" ␟ collection ␟ metadata records.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ostrel/db/index/index_common.h"
#include "ostrel/db/index/index_locks.h"
#include "ostrel/index.h"
#include "ostrel/types.h"

namespace ostrel::db::index {

class ostrelIndices final : public Indices {
 public:
  ostrelIndices(EnginePtr engine, std::string collection, IndexEnv env = {});

  // Indices
  base::Status Add(const std::string& name, const std::string& field, IndexType type) override;
  // Registered indexes that are not being built, then the virtual "_id" index.
  std::vector<IndexPtr> AllQuerableIndices() override;
  base::Status Clear() override;
  std::string Collection() const override { return collection_; }
  IndexPtr Get(const std::string& name) override;
  base::Result<IDList> GetMatches(const ostrel::Map& values) override;
  bool HasIndex(const std::string& name) override;
  base::Status IndexDocument(const std::string& id, const DocumentMap& doc) override;
  base::Status IndexDocumentWithBatch(const std::string& id, const DocumentMap& doc,
                                      EngineBatch& batch) override;
  std::vector<IndexPtr> IndexList() override;
  base::Status Rebuild() override;
  base::Status Remove(const std::string& name) override;
  base::Status RemoveDocument(const std::string& id, const DocumentMap& doc) override;
  base::Status RemoveDocumentWithBatch(const std::string& id, const DocumentMap* doc,
                                       EngineBatch& batch) override;
  base::Result<std::map<std::string, ostrel::Map>> Stats() override;
  base::Status UpdateDocument(const std::string& id, const DocumentMap& old_doc,
                              const DocumentMap& new_doc) override;
  base::Status UpdateDocumentWithBatch(const std::string& id, const DocumentMap* old_doc,
                                       const DocumentMap& new_doc, EngineBatch& batch) override;

  // The batch forms with the unique values locked into hold, which the caller keeps until its
  // batch is committed or dropped. A null hold locks nothing.
  base::Status IndexDocumentWithBatch(const std::string& id, const DocumentMap& doc, EngineBatch& batch,
                                      UniqueLockSet* hold);
  base::Status UpdateDocumentWithBatch(const std::string& id, const DocumentMap* old_doc,
                                       const DocumentMap& new_doc, EngineBatch& batch, UniqueLockSet* hold);
  // The keys UniqueValueLocks locks for a document (one per unique value it would write).
  std::vector<std::string> UniqueLockKeys(const DocumentMap& doc);

  base::Status addDescription(const std::string& name, const std::string& field,
                              const std::vector<IndexField>& fields, IndexType type);
  base::Status replaceDescription(const std::string& name, const std::string& field,
                                  const std::vector<IndexField>& fields, IndexType type);
  base::Result<IndexPtr> newUnsavedIndex(const std::string& name, const std::string& field,
                                         const std::vector<IndexField>& fields, IndexType type);
  base::Status putIndexMetadataWithBatch(const Index& index, EngineBatch& batch);
  base::Result<DocumentMap> getDocumentByID(const std::string& id);

  // Registers an index object as it is (loading, and the registries of a selective rebuild).
  void Register(IndexPtr index);
  const IndexEnv& env() const { return env_; }
  EnginePtr engine() const { return engine_; }

 private:
  base::Status uniquePass(const std::string& id, const DocumentMap& doc, EngineBatch& batch);
  base::Status lockUnique(const DocumentMap& doc, UniqueLockSet* hold);
  base::Status indexLocked(const std::string& id, const DocumentMap& doc, EngineBatch& batch);
  base::Status updateLocked(const std::string& id, const DocumentMap& old_doc, const DocumentMap& new_doc,
                            EngineBatch& batch);
  base::Status removeLocked(const std::string& id, const DocumentMap* doc, EngineBatch& batch);
  // Another registered single-field index over the same field (entries are keyed by field).
  IndexPtr fieldTwin(const std::string& field, const std::string& except_name) const;
  base::Status withOwnBatch(const std::function<base::Status(EngineBatch&)>& fn,
                            UniqueLockSet* hold = nullptr);

  EnginePtr engine_;
  std::string collection_;
  IndexEnv env_;
  mutable std::shared_mutex mu_;
  std::map<std::string, IndexPtr> indices_;
  IndexPtr idIndex_;  // the virtual "_id" index every query list ends with
};
using ostrelIndicesPtr = std::shared_ptr<ostrelIndices>;

// An empty registry.
base::Result<ostrelIndicesPtr> newIndices(EnginePtr engine, const std::string& collection, IndexEnv env = {});
// A registry filled from the collection's metadata records.
base::Result<ostrelIndicesPtr> loadIndices(EnginePtr engine, const std::string& collection,
                                           IndexEnv env = {});
// An index object from its metadata record (id = the key without "im" ␟).
base::Result<IndexPtr> loadIndexFromMetadata(EnginePtr engine, const std::string& id, std::string_view meta);

// The description of a registered index (Fields only for a compound one).
IndexDescription indexDescriptionFromIndex(const Index& index);
// Nothing when the index already has the requested shape, else why not.
base::Status indexMatchesDescription(const Index& index, const std::string& name, const std::string& field,
                                     const std::vector<IndexField>& fields, IndexType type);

}  // namespace ostrel::db::index
