# Queries: condition evaluation, the builder and its JSON form, normalisation, the planner,
# index scans, the finder and continuation tokens.
movrit_library(ostrel_query
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/condition_eval.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_builder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_normalize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/planner.cpp
  DEPS ostrel_index ostrel_db ostrel nakku base fmt::fmt)

movrit_test(ostrel_query_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/condition_eval_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/query_builder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/planner_test.cpp
  DEPS ostrel_query)
