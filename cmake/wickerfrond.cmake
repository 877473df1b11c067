# Shared compile options and the helpers every folder uses to declare its
# libraries, tests and benchmarks.

add_library(wf_options INTERFACE)
target_compile_options(wf_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wno-interference-size>
  # g++ 12 pairs an Asio coroutine frame's own operator delete with the
  # global operator new it sees in the frame's allocation and warns at the
  # end of every coroutine; the frame is allocated by Asio's matching operator
  # new, so the warning is about Asio's code, not ours.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# The tests' build turns our warnings into errors. The Release build a user
# makes does not, so a newer compiler's new warning never stops `make run`;
# nor does the ThreadSanitizer build, whose instrumentation makes g++ 12 report
# false array bounds inside libstdc++'s string copies.
if(WF_SANITIZE)
  target_compile_options(wf_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Werror>)
endif()
# Asio and Beast are compiled once (src/runtime/asio_impl.cpp), not in every
# translation unit that includes them.
target_compile_definitions(wf_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  SPDLOG_FMT_EXTERNAL)
target_link_libraries(wf_options INTERFACE Threads::Threads)

if(WF_SANITIZE)
  target_compile_options(wf_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(wf_options INTERFACE -fsanitize=address,undefined)
endif()
if(WF_TSAN)
  # -Wno-tsan: Asio's reference counts use standalone fences, which
  # ThreadSanitizer does not model (see tests/tsan.supp).
  target_compile_options(wf_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(wf_options INTERFACE -fsanitize=thread)
endif()

# The precompiled Asio/Beast header, built once and reused by every target
# that declares ASIO.
add_library(wf_asio_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(wf_asio_pch PRIVATE wf_options)
target_include_directories(wf_asio_pch PRIVATE ${Boost_INCLUDE_DIRS})
target_precompile_headers(wf_asio_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/runtime/asio_pch.hpp)

function(wf_use_asio target)
  if(NOT WF_FUZZ)
    target_precompile_headers(${target} REUSE_FROM wf_asio_pch)
  endif()
endfunction()

# Each folder of src/ is reached through an include root of its own in the
# build tree: include/<folder>/<folder> links to src/<folder>, so that
# `#include "runtime/task.hpp"` works for exactly the targets that link a
# library of that folder. wf_include_root(FOLDER OUT) makes the link once and
# sets OUT to the root.
set(WF_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
function(wf_include_root folder out)
  set(root ${WF_INCLUDE_ROOT}/${folder})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# wf_library(NAME [SOURCES ...] [DEPS ...] [ASIO] [HEADERS_ONLY])
# A library of the folder it is declared in: its headers are public through
# the folder's include root, and DEPS are what it uses (public: a library's
# headers use the headers of what it links). HEADERS_ONLY makes an interface
# library for a folder whose public part is headers.
function(wf_library name)
  cmake_parse_arguments(A "ASIO;HEADERS_ONLY" "" "SOURCES;DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  wf_include_root(${folder} root)
  if(A_HEADERS_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE wf_options ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC wf_options ${A_DEPS})
  if(A_ASIO)
    wf_use_asio(${name})
  endif()
endfunction()

# wf_test(NAME LABEL <unit|loopback|netns|x11|page> SOURCES ... [DEPS ...] [ASIO])
# One GoogleTest executable; every test in it carries the label.
function(wf_test name)
  cmake_parse_arguments(A "ASIO" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE wf_options ${A_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(A_ASIO)
    wf_use_asio(${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${A_LABEL} ENVIRONMENT "WF_SOURCE_DIR=${PROJECT_SOURCE_DIR};WF_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# wf_script_test(NAME LABEL COMMAND ...): a test that is a program or script.
function(wf_script_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "WF_SOURCE_DIR=${PROJECT_SOURCE_DIR};WF_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Every benchmark and what the benchmark scripts run; `make bench` builds this
# target only.
add_custom_target(wf_benchmarks)

# wf_bench(NAME SOURCES ... [DEPS ...] [ASIO]): a Google Benchmark program, run by `make bench`.
function(wf_bench name)
  cmake_parse_arguments(A "ASIO" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  add_dependencies(wf_benchmarks ${name})
  target_link_libraries(${name} PRIVATE wf_options ${A_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(A_ASIO)
    wf_use_asio(${name})
  endif()
endfunction()
