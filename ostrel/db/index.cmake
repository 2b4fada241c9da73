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
