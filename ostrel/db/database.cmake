# The database object, transactions, document reads and writes, collections and cursors.
pkg_check_modules(SIMDJSON_DB REQUIRED IMPORTED_TARGET simdjson)

movrit_library(ostrel_database
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/collection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/counters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cursor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database.cpp
    ${CMAKE_CURRENT_LIST_DIR}/db_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/doc_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/doc_write.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lock_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lock_hub.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transaction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ttl.cpp
  DEPS ostrel_db ostrel_engine ostrel nakku scribbet base PkgConfig::SIMDJSON_DB fmt::fmt)

movrit_test(ostrel_database_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cursor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/db_support_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/documents_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lock_test.cpp
  DEPS ostrel_database ostrel_open)
