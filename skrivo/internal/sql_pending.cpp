/*
 * Both open functions ignore their connection string and fail with the kNotAvailable error, so no
 * Conn is made here.
 */
#include "skrivo/internal/sql_driver.h"

namespace skrivo::internal::sql {
namespace {
base::Result<std::unique_ptr<Conn>> Unavailable() {
  return base::Fail(base::Error(std::string(kNotAvailable)));
}
}  // namespace
base::Result<std::unique_ptr<Conn>> OpenSqlServer(const std::string&) {
  return Unavailable();
}
base::Result<std::unique_ptr<Conn>> OpenMssql(const std::string&) {
  return Unavailable();
}
}  // namespace skrivo::internal::sql
