# The encrypted local file system and its DARE framing; included at the end of this folder's
# CMakeLists.txt, so its sources join kavel_localfs.
find_package(OpenSSL REQUIRED)

target_sources(kavel_localfs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dare_reader_at.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dare_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_dir_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_fs_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encrypted_stored.cpp)
target_link_libraries(kavel_localfs PUBLIC kavel_pipedfile OpenSSL::Crypto)

movrit_test(kavel_localfs_encrypted_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dare_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encrypted_fs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encrypted_header_test.cpp
  DEPS kavel_localfs)
target_compile_definitions(kavel_localfs_encrypted_test PRIVATE
  KAVEL_LOCALFS_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
