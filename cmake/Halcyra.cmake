# Shared build settings and helpers for every folder of the project.

# Warnings for our own code; third-party headers come in as SYSTEM includes.
add_library(halcyra_warnings INTERFACE)
target_compile_options(halcyra_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(HALCYRA_WERROR)
  target_compile_options(halcyra_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(halcyra_warnings INTERFACE -Wthread-safety)
endif()

# halcyra_library(<name> SOURCES ... DEPS ...): one library per subsystem folder.
function(halcyra_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC halcyra_includes ${L_DEPS} PRIVATE halcyra_warnings)
endfunction()

# halcyra_test(<name> LABEL unit|integration|e2e [TIMEOUT seconds] SOURCES ... DEPS ...):
# a GoogleTest executable whose cases CTest lists one by one, labelled for selection. Fixtures that
# test support cannot build fail the running test (halcyra_core_testing_gtest).
function(halcyra_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} halcyra_core_testing_gtest halcyra_warnings
    GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# halcyra_embed(<target> <symbol> <dir>): compiles every file below <dir> into
# <target> as a read-only file tree reachable through core::EmbeddedFS <symbol>().
function(halcyra_embed target symbol dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embedded.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DDIR=${dir} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${dir}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# halcyra_fuzz(<name> SOURCES ... DEPS ... CORPUS <dir>): a fuzz target, a source that
# defines LLVMFuzzerTestOneInput over one parser of outside input, with its seed corpus
# in <dir>. With HALCYRA_FUZZ (the fuzz preset) it becomes a libFuzzer executable and
# is listed in <build>/fuzz_targets.txt for scripts/run-fuzz.sh; every other build
# links it with a small main that feeds it each file of the corpus, as a unit test, so
# the sanitizer builds replay every corpus.
if(HALCYRA_FUZZ)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
  add_custom_target(halcyra_fuzz_targets)
endif()
function(halcyra_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "halcyra_fuzz(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS} halcyra_includes halcyra_warnings)
  if(HALCYRA_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(halcyra_fuzz_targets ${name})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
      "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${corpus}\n")
  else()
    target_link_libraries(${name} PRIVATE halcyra_fuzz_replay)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()
