# Helpers shared by every package folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)

# Warnings are errors for our own code; third-party headers come in through -isystem.
set(MOVRIT_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# movrit_library(<target> SOURCES ... [DEPS ...])
# A library for one package folder; headers are included as "folder/file.h" from the repository root.
function(movrit_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${MOVRIT_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# movrit_test(<target> SOURCES ... [DEPS ...])
# A GoogleTest binary whose cases are registered with CTest one by one.
function(movrit_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${MOVRIT_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
