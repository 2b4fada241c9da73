# The open function applications use: the database object with the index and query layers
# attached. It sits above all three so none of them depends on another's attachment.
if(TARGET ostrel_query_db)
  movrit_library(ostrel_open
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/open.cpp
    DEPS ostrel_query_db ostrel_index_db ostrel_database)
  movrit_test(ostrel_open_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_test.cpp
    DEPS ostrel_open ostrel_engine)
endif()
