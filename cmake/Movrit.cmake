# Helpers shared by every package folder.

# A build for the sanitizer pass (make test-asan): every target, tests included, checked by
# AddressSanitizer and UndefinedBehaviorSanitizer, and any finding fails the test. ASan brings
# its own allocator, so such a build leaves jemalloc out.
option(MOVRIT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# A build of the libFuzzer targets in fuzz/ (make fuzz), with clang: every library the targets
# need gets coverage feedback and both sanitizers; tests are declared but not built.
option(MOVRIT_FUZZ "Build the fuzz targets (needs clang)" OFF)
if(MOVRIT_SANITIZE OR MOVRIT_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The instrumentation makes g++ 12 see uninitialized reads in libstdc++ (std::regex's
  # std::function members) that are not there; the normal build keeps that warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # Line tables and function names are all the sanitizers' reports and a debugger's backtrace
  # need; full debug information made these builds about a third slower to compile and their
  # objects two to three times larger. The last -g option given wins.
  add_compile_options(-g1)
endif()
if(MOVRIT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MOVRIT_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  # clang 16 does not announce the concepts level libstdc++ 12 wants before it offers
  # std::expected, though it implements it.
  add_compile_options(-fsanitize=fuzzer-no-link -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Every test binary links the libraries statically with their debug information, which made the
# programs most of a build's size (over 4 GB of 6); the linker compresses their debug sections,
# which debuggers, profilers and the sanitizers' symbolizers read as they are.
add_link_options(-Wl,--compress-debug-sections=zlib)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)

# Every program links jemalloc in place of the C library's allocator: documents, records and
# index keys are many short-lived allocations of about a kilobyte, on which the C library's
# allocator slows down as the heap fragments. Linked even though no symbol names it (the
# toolchain links with --as-needed), so malloc resolves to it in every library of the process.
pkg_check_modules(JEMALLOC REQUIRED jemalloc)
add_library(movrit_malloc INTERFACE)
if(NOT MOVRIT_SANITIZE AND NOT MOVRIT_FUZZ)
  target_link_directories(movrit_malloc INTERFACE ${JEMALLOC_LIBRARY_DIRS})
  target_link_libraries(movrit_malloc INTERFACE "-Wl,--push-state,--no-as-needed" ${JEMALLOC_LIBRARIES}
                        "-Wl,--pop-state")
  # Its settings, compiled into each program.
  target_sources(movrit_malloc INTERFACE ${CMAKE_SOURCE_DIR}/base/malloc_conf.cpp)
endif()

# Warnings are errors for our own code; third-party headers come in through -isystem.
set(MOVRIT_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# At -O3 and -Os, g++ 12 inlines deep enough into libstdc++ to raise false -Wrestrict warnings in
# std::string's replace/insert and false -Wmaybe-uninitialized ones in std::expected's copy of an
# error; both stay on for the -O2 and -O0 builds, which see the same code of ours.
# clang (the fuzz build) also reports unused namespace-scope constants, which g++ -Wall does not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND MOVRIT_WARNINGS -Wno-unused-const-variable)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MOVRIT_WARNINGS $<$<CONFIG:Release,MinSizeRel>:-Wno-restrict>
       $<$<CONFIG:Release,MinSizeRel>:-Wno-maybe-uninitialized>)
endif()

# movrit_library(<target> SOURCES ... [DEPS ...])
# A library for one package folder; headers are included as "folder/file.h" from the repository root.
function(movrit_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${MOVRIT_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# Tests whose subject is not our C++ (the console's own tests, the documentation checks) carry
# this CTest label: they run once, in the normal build, and the sanitizer pass neither builds
# nor runs them. movrit_no_sanitizer(<test> ...) gives it to tests added with add_test.
set(MOVRIT_NO_SANITIZER_LABEL no-sanitizer)
function(movrit_no_sanitizer)
  set_tests_properties(${ARGN} PROPERTIES LABELS ${MOVRIT_NO_SANITIZER_LABEL})
endfunction()

# Every test runs with HOME set to a folder of the build tree, so a tool a test starts (gpg,
# lftp) never writes into the user's own home (puttygen also looks in the account's home, so the
# tests that run it give it PUTTYDIR). A test added with add_test gets the XDG
# folders there too (Mesa's shader cache reads XDG_CACHE_HOME, not HOME) with
# set_tests_properties(<test> PROPERTIES ENVIRONMENT "${MOVRIT_TEST_ENVIRONMENT}").
set(MOVRIT_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${MOVRIT_TEST_HOME})
set(MOVRIT_TEST_ENVIRONMENT "HOME=${MOVRIT_TEST_HOME}" "XDG_CACHE_HOME=${MOVRIT_TEST_HOME}/.cache"
    "XDG_CONFIG_HOME=${MOVRIT_TEST_HOME}/.config" "XDG_DATA_HOME=${MOVRIT_TEST_HOME}/.local/share")

# movrit_test(<target> [WHOLE] [NO_SANITIZER] SOURCES ... [DEPS ...])
# A GoogleTest binary whose cases are registered with CTest one by one; it links the shared
# test support (base/testing: temporary folders, real servers). WHOLE registers the binary as
# one CTest test instead, so the servers its cases share start once for all of them.
# NO_SANITIZER: see MOVRIT_NO_SANITIZER_LABEL above.
function(movrit_test target)
  cmake_parse_arguments(ARG "WHOLE;NO_SANITIZER" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${MOVRIT_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} base_testing GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads movrit_malloc)
  if(MOVRIT_FUZZ OR (MOVRIT_SANITIZE AND ARG_NO_SANITIZER))
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(labels "")
  if(ARG_NO_SANITIZER)
    set(labels LABELS ${MOVRIT_NO_SANITIZER_LABEL})
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600 ENVIRONMENT "${MOVRIT_TEST_ENVIRONMENT}" ${labels})
  else()
    # gtest_discover_tests cannot pass a list as one property's value: these tests get HOME
    # alone (the XDG folders default to folders below it; only the window tests start Mesa).
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ENVIRONMENT "HOME=${MOVRIT_TEST_HOME}" ${labels})
  endif()
endfunction()
