# Queries: condition evaluation, the builder and its JSON form, normalisation, the planner,
# index scans, the finder and continuation tokens.
find_package(OpenSSL REQUIRED)

movrit_library(ostrel_query
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/condition_eval.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_builder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_normalize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/planner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/token.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scan_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/finder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/finder_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/record_scan.cpp
  DEPS ostrel_database ostrel_index ostrel_db ostrel nakku scribbet base OpenSSL::Crypto PkgConfig::SIMDJSON_DB fmt::fmt)

movrit_test(ostrel_query_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/condition_eval_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_builder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/planner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/finder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/record_scan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/finder_paging_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_differential_test.cpp
  DEPS ostrel_query ostrel_engine)

# Over the database object and its indexes (present once their build files are).
if(TARGET ostrel_index_db)
  movrit_library(ostrel_query_db
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/query_attach.cpp
    DEPS ostrel_query ostrel_index_db ostrel_database)
  movrit_test(ostrel_query_db_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/query_attach_test.cpp
    DEPS ostrel_query_db ostrel_engine)
endif()
