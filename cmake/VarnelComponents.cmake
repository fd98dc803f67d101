# varnel_component(<name> DIR <dir> [LAYERS <folder>...] [TEST_SUPPORT <dir>] [LIBS ...] [WIN32_LIBS ...]
#                  [TEST_LIBS ...])
#
# A component is one folder of small modules, or with LAYERS one sub-folder of them per layer
# (<dir>/<layer>/name.cpp, included as "<layer>/name.h" from <dir>). Its files follow one
# convention, so adding a module needs no change to any CMakeLists:
#   <dir>/name.cpp                portable code: library <name> on every build
#   <dir>/win32_name.cpp          Windows code: library <name> on the Windows build only
#   <dir>/name_test.cpp           tests: executable <name>_tests on the native and Windows builds
#   <dir>/win32_name_test.cpp     tests of Windows code: <name>_tests on the Windows build only
#   <dir>/fuzz/name_fuzz.cpp      libFuzzer target fuzz_name (fuzz build), seeds in <dir>/fuzz/corpus/name/
#   <support>/*.cpp, *.h          test doubles and fixtures: library <name>_test_support, linked by tests
#                                only, so the shipped programs never carry test code; its own
#                                *_test.cpp files join <name>_tests
# LIBS link to the library (and so to its tests), WIN32_LIBS only on Windows, TEST_LIBS only to tests.
function(varnel_component name)
  cmake_parse_arguments(A "" "DIR;TEST_SUPPORT" "LAYERS;LIBS;WIN32_LIBS;TEST_LIBS" ${ARGN})
  get_filename_component(dir "${A_DIR}" ABSOLUTE)
  if(A_TEST_SUPPORT)
    get_filename_component(A_TEST_SUPPORT "${A_TEST_SUPPORT}" ABSOLUTE)
  endif()
  if(A_LAYERS)
    set(lib_src)
    set(test_src)
    foreach(layer IN LISTS A_LAYERS)
      _varnel_split_sources("${dir}/${layer}" layer_lib layer_test)
      list(APPEND lib_src ${layer_lib})
      list(APPEND test_src ${layer_test})
    endforeach()
  else()
    _varnel_split_sources("${dir}" lib_src test_src)
  endif()

  if(lib_src)
    add_library(${name} STATIC ${lib_src})
    target_include_directories(${name} PUBLIC ${dir})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir})
  endif()
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_link_libraries(${name} ${scope} varnel2_build_config ${A_LIBS})
  if(WIN32 AND A_WIN32_LIBS)
    target_link_libraries(${name} ${scope} ${A_WIN32_LIBS})
  endif()

  if(VARNEL2_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
    foreach(f IN LISTS fuzzers)
      get_filename_component(base "${f}" NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" fname "${base}")
      add_executable(fuzz_${fname} ${f})
      target_link_libraries(fuzz_${fname} PRIVATE ${name})
      if(A_TEST_SUPPORT)
        target_include_directories(fuzz_${fname} PRIVATE ${A_TEST_SUPPORT})  # test keys and vectors
      endif()
      target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
      # scripts/fuzz runs every target from the top of the fuzz build folder.
      set_target_properties(fuzz_${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
      set_property(GLOBAL APPEND PROPERTY VARNEL2_FUZZERS "fuzz_${fname}|${dir}/fuzz/corpus/${fname}")
    endforeach()
    return()
  endif()

  if(A_TEST_SUPPORT AND BUILD_TESTING)
    _varnel_split_sources("${A_TEST_SUPPORT}" support_src support_tests)
    list(APPEND test_src ${support_tests})
    if(support_src)
      add_library(${name}_test_support STATIC ${support_src})
      target_include_directories(${name}_test_support PUBLIC ${A_TEST_SUPPORT})
      target_link_libraries(${name}_test_support PUBLIC ${name})
    else()
      add_library(${name}_test_support INTERFACE)
      target_include_directories(${name}_test_support INTERFACE ${A_TEST_SUPPORT})
      target_link_libraries(${name}_test_support INTERFACE ${name})
    endif()
  endif()

  if(BUILD_TESTING AND test_src)
    add_executable(${name}_tests ${test_src})
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest_main GTest::gmock ${A_TEST_LIBS})
    if(TARGET ${name}_test_support)
      target_link_libraries(${name}_tests PRIVATE ${name}_test_support)
    endif()
    varnel_register_gtest(${name}_tests)
  endif()
endfunction()

# The .cpp files of <dir> for this build (win32_* only on Windows), split into library sources and
# *_test.cpp test sources.
function(_varnel_split_sources dir out_lib out_test)
  file(GLOB all_cpp CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_src)
  set(test_src)
  foreach(f IN LISTS all_cpp)
    get_filename_component(base "${f}" NAME_WE)
    if(base MATCHES "^win32_" AND NOT WIN32)
      continue()
    endif()
    if(base MATCHES "_test$")
      list(APPEND test_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  set(${out_lib} ${lib_src} PARENT_SCOPE)
  set(${out_test} ${test_src} PARENT_SCOPE)
endfunction()

# Registers a GoogleTest executable with ctest as one test: every process start costs a sanitizer
# start-up natively and a process launch under Wine, so cases are not split into separate runs.
function(varnel_register_gtest target)
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  if(WIN32)
    # The test programs' own sources are compiled without optimisation: they are most of the
    # Windows build's time, and the code they test (the product's libraries) keeps its flags.
    target_compile_options(${target} PRIVATE -O0)
    set_tests_properties(${target} PROPERTIES LABELS windows TIMEOUT 600)
  else()
    set_tests_properties(${target} PROPERTIES LABELS native TIMEOUT 600)
  endif()
endfunction()

# Writes the list of fuzz targets and their seed folders for scripts/fuzz.
function(varnel_write_fuzzer_list)
  get_property(fz GLOBAL PROPERTY VARNEL2_FUZZERS)
  string(REPLACE ";" "\n" fz "${fz}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${fz}\n")
endfunction()
