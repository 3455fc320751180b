# Build helpers shared by every package.

# Adds every directory below ROOT that holds a CMakeLists.txt, in a stable order.
function(quarn_add_all_subdirectories root)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt
       ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# Every build type of Debian 12's compiler builds without warnings; warnings
# are errors unless QUARN_WERROR is switched off (for a compiler that warns
# about what GCC 12 does not).
set(QUARN_WARNINGS -Wall -Wextra -Wshadow -Wno-missing-field-initializers)
if(QUARN_WERROR)
  list(APPEND QUARN_WARNINGS -Werror)
endif()

function(quarn_apply_common target)
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS})
  if(QUARN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# How the tests of the Tsan build run: a report fails the test (the runtime's
# exit status 66), and the reports that come from inside Debian's libraries,
# which are not instrumented, are held back by the suppressions file (see
# there). The runtime of GCC 12 cannot lay out its shadow memory when the
# kernel randomises more address bits than it knows of: the tests run with
# address randomisation off (setarch -R), which every kernel allows.
set(QUARN_TSAN_OPTIONS "suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp second_deadlock_stack=1 exitcode=66")

# quarn_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library of one package; include paths are rooted at src/.
function(quarn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  quarn_apply_common(${name})
endfunction()

# quarn_executable(<name> SOURCES ... [DEPS ...])
function(quarn_executable name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  quarn_apply_common(${name})
endfunction()

# The headers that (nearly) every test program parses: GoogleTest, gRPC and
# the etcd API code, the JSON library, the standard library. They are parsed
# once into a precompiled header that every test program reuses; that halves
# the build of the tests. Test programs share one set of compile options, so
# one precompiled header serves them all.
set(QUARN_TEST_DEFINITIONS QUARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUARN_BINARY_DIR="${CMAKE_BINARY_DIR}")
function(quarn_test_pch)
  if(TARGET quarn_test_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/quarn_test_pch.cc "// the precompiled header's own translation unit\n")
  add_library(quarn_test_pch STATIC ${CMAKE_BINARY_DIR}/quarn_test_pch.cc)
  target_link_libraries(quarn_test_pch PRIVATE quarn_pkg_datastore_etcdserverpb GTest::gmock GTest::gtest
                        nlohmann_json::nlohmann_json Threads::Threads)
  target_include_directories(quarn_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(quarn_test_pch PRIVATE ${QUARN_TEST_DEFINITIONS})
  quarn_apply_common(quarn_test_pch)
  target_precompile_headers(quarn_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <grpcpp/grpcpp.h> <nlohmann/json.hpp>
    "${CMAKE_BINARY_DIR}/src/pkg/datastore/etcdserverpb/rpc.grpc.pb.h"
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstring> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <unordered_map> <utility> <variant> <vector>)
endfunction()

# quarn_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One GoogleTest binary is one CTest test, so a per-binary fixture (an etcd
# server, a loop device) is set up once for all of its cases. A test that
# links the etcd fixture is labelled "etcd", one that links the LVM stand-in
# fixture "lvm"; "devices" (loop devices, mounts) and "slow" are given.
function(quarn_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if("quarn_test_support_etcd" IN_LIST A_DEPS)
    list(APPEND A_LABELS etcd)
  endif()
  if("quarn_test_lvm_standin" IN_LIST A_DEPS)
    list(APPEND A_LABELS lvm)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ${QUARN_TEST_DEFINITIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests-bin)
  quarn_apply_common(${name})
  # At -O3 GCC 12 warns falsely inside the standard library after inlining;
  # such warnings are held back for system headers, but not for headers read
  # from a precompiled header. So the Release type builds its tests without.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    # the precompiled header was made with gRPC's -pthread, which defines a macro
    target_compile_options(${name} PRIVATE -pthread)
    quarn_test_pch()
    target_precompile_headers(${name} REUSE_FROM quarn_test_pch)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
    add_test(NAME ${name} COMMAND setarch -R $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TSAN_OPTIONS=${QUARN_TSAN_OPTIONS}")
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()
