# Secondary indexes: single-field, compound and virtual id indexes, their cursors, the registry
# and the cache; then, over the database object, index upkeep and the stale-entry sweep.
movrit_library(ostrel_index
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/compound_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/id_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_cursor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_locks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_ranges.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_single.cpp
  DEPS ostrel_db ostrel nakku base fmt::fmt)

movrit_test(ostrel_index_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/compound_index_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/id_index_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/index_single_test.cpp
  DEPS ostrel_index ostrel_engine)

# Over the database object (present once its build file is).
if(TARGET ostrel_database)
  movrit_library(ostrel_index_db
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/index_claims.cpp
      ${CMAKE_CURRENT_LIST_DIR}/index_upkeep.cpp
      ${CMAKE_CURRENT_LIST_DIR}/stale_sweep.cpp
    DEPS ostrel_index ostrel_database fmt::fmt)
endif()
if(TARGET ostrel_index_db)
  movrit_test(ostrel_index_db_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/index_upkeep_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/stale_sweep_test.cpp
    DEPS ostrel_index_db ostrel_engine)
endif()
