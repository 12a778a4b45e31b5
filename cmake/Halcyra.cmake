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
