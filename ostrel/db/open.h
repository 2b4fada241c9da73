// Opening a database as applications use it: the database object with its indexes kept in step
// by every write and its collections answering queries.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "ostrel/database.h"
#include "ostrel/db/docs/database.h"

namespace ostrel::db {

// Opens the named database under path, creating it when missing, and attaches the index and
// query layers (compound indexes written by older layouts are rebuilt here).
base::Result<DatabasePtr> OpenOrCreate(std::string_view path, std::string_view name,
                                       const std::vector<Option>& options);

}  // namespace ostrel::db
