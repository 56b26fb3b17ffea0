# Helpers that give every library, test suite and benchmark the same shape.
#
#   halvo_library(core DEPS fmt::fmt)           -> halvo_core from src/core/**/*.cpp
#   halvo_library(p2p_base DIRS base DEPS ...)  -> halvo_p2p_base from <this dir>/base/**/*.cpp
#   halvo_test_suite(core LABEL unit LIBS ...)  -> core_tests from tests/core/**/*_test.cpp
#   halvo_benchmark(core LIBS ...)              -> core_bench from bench/core/**/*_bench.cpp
#
# Sources are globbed with CONFIGURE_DEPENDS so that adding a file needs no edit here.

function(halvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(HALVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(HALVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(halvo_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_DIRS)
    set(sources)
    foreach(dir IN LISTS ARG_DIRS)
      file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
      list(APPEND sources ${dir_sources})
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(halvo_${name} STATIC ${sources})
  add_library(halvo::${name} ALIAS halvo_${name})
  target_include_directories(halvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(halvo_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  halvo_warnings(halvo_${name})
endfunction()

function(halvo_test_suite name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  add_executable(${name}_tests ${sources} ${helpers})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    HALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" HALVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  halvo_warnings(${name}_tests)
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  # Its tests are listed only once it is built, so the suite's label is written down for
  # scripts/test-executables, which names what a test preset needs built (halvo_write_test_suites).
  set_property(GLOBAL APPEND PROPERTY HALVO_TEST_SUITES "${ARG_LABEL} $<TARGET_FILE:${name}_tests>")
endfunction()

# Writes test-suites.txt into the build folder: one "<label> <executable>" line per test suite.
function(halvo_write_test_suites)
  get_property(suites GLOBAL PROPERTY HALVO_TEST_SUITES)
  list(JOIN suites "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-suites.txt CONTENT "${content}\n")
endfunction()

function(halvo_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_bench ${sources})
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_bench PRIVATE ${ARG_LIBS} benchmark::benchmark_main)
  halvo_warnings(${name}_bench)
  # Linked as the program is (HalvoProfileGuided.cmake), so that they measure its code.
  set_property(GLOBAL APPEND PROPERTY HALVO_BENCHMARKS ${name}_bench)
endfunction()
