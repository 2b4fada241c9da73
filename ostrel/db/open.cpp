/*
 * Opens or creates the bare database, attaches the indexes and then the query layer, which needs
 * those indexes; if attaching them fails, the bare database is closed before that error is
 * returned.
 */
#include "ostrel/db/open.h"

#include "ostrel/db/index/index_upkeep.h"
#include "ostrel/db/query/query_attach.h"
#include "ostrel/errors.h"

namespace ostrel::db {

base::Result<DatabasePtr> OpenOrCreate(std::string_view path, std::string_view name,
                                       const std::vector<Option>& options) {
  ASSIGN_OR_RETURN(std::shared_ptr<DatabaseImpl> impl, OpenOrCreateBare(path, name, options));
  auto indexes = AttachIndexes(*impl);
  if (!indexes) {
    (void)impl->Close(base::Context::Background());
    return base::Fail(indexes.error());
  }
  AttachQueries(*impl, *indexes);
  return DatabasePtr(std::move(impl));
}

}  // namespace ostrel::db
