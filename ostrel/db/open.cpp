#include "ostrel/db/open.h"

#include "ostrel/db/index/index_upkeep.h"
#include "ostrel/db/query/query_attach.h"
#include "ostrel/errors.h"

namespace ostrel::db {

base::Result<DatabasePtr> OpenOrCreate(std::string_view path, std::string_view name,
                                       const std::vector<Option>& options) {
  ASSIGN_OR_RETURN(DatabasePtr db, OpenOrCreateBare(path, name, options));
  auto impl = std::dynamic_pointer_cast<DatabaseImpl>(db);
  if (!impl) return base::Fail(NewError("database object of an unknown kind"));
  auto indexes = AttachIndexes(*impl);
  if (!indexes) {
    (void)db->Close(base::Context::Background());
    return base::Fail(indexes.error());
  }
  AttachQueries(*impl, *indexes);
  return db;
}

}  // namespace ostrel::db
