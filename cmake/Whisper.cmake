# whisper and ggml for the dictation worker, built from the pinned npm sources.
#
# The build is slow (minutes), so it lives outside the checkout in the cache folder
# ($VARNEL2_CACHE, default /var/cache/varnel2), keyed by the source tarball's digest, the target
# and everything that shapes the build; fresh clones and CI reuse it. A file lock keeps two
# configures from building the same key at once. It is always built without sanitizers: the
# sanitized native build only links it.
#
# Defines:
#   whisper::whisper               imported shared library (with ggml and ggml-base)
#   VARNEL2_WHISPER_RUNTIME_FILES  every library and backend module to place beside a program
#   VARNEL2_WHISPER_BIN_DIR        the folder holding the built libraries and backend modules
#   VARNEL2_WHISPER_SOURCE_DIR     the unpacked sources (tools that need the tree layout)

include_guard(GLOBAL)

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH _varnel_root)
# The pin lives once, in scripts/lib/common.sh; the build refuses any other tarball.
file(STRINGS ${_varnel_root}/scripts/lib/common.sh _pin REGEX "^whisper_tgz_(sha256|name)=")
foreach(l IN LISTS _pin)
  if(l MATCHES "^whisper_tgz_sha256=\"([0-9a-f]+)\"")
    set(VARNEL2_WHISPER_TGZ_SHA256 ${CMAKE_MATCH_1})
  elseif(l MATCHES "^whisper_tgz_name=\"([^\"]+)\"")
    set(_tgz_name ${CMAKE_MATCH_1})
  endif()
endforeach()
string(LENGTH "${VARNEL2_WHISPER_TGZ_SHA256}" _len)
if(NOT _len EQUAL 64 OR NOT _tgz_name)
  message(FATAL_ERROR "whisper source pin not found in scripts/lib/common.sh")
endif()

if(DEFINED ENV{VARNEL2_CACHE})
  set(_cache $ENV{VARNEL2_CACHE})
else()
  set(_cache /var/cache/varnel2)
endif()
set(_tgz ${_cache}/${_tgz_name})
if(NOT EXISTS ${_tgz})
  message(FATAL_ERROR "whisper sources missing: ${_tgz} (run scripts/setup)")
endif()
file(SHA256 ${_tgz} _got)
if(NOT _got STREQUAL VARNEL2_WHISPER_TGZ_SHA256)
  message(FATAL_ERROR "whisper source tarball ${_tgz} has digest ${_got}, "
                      "expected ${VARNEL2_WHISPER_TGZ_SHA256}: refusing to build with it")
endif()

set(_src_lock ${_cache}/whisper-src-${VARNEL2_WHISPER_TGZ_SHA256}.lock)
file(LOCK ${_src_lock} GUARD FILE TIMEOUT 600)
set(_src_root ${_cache}/whisper-src-${VARNEL2_WHISPER_TGZ_SHA256})
set(VARNEL2_WHISPER_SOURCE_DIR ${_src_root}/package/cpp/whisper.cpp)
if(NOT EXISTS ${_src_root}/.complete)
  file(REMOVE_RECURSE ${_src_root})
  file(ARCHIVE_EXTRACT INPUT ${_tgz} DESTINATION ${_src_root} PATTERNS package/cpp/whisper.cpp)
  file(TOUCH ${_src_root}/.complete)
endif()
file(LOCK ${_src_lock} RELEASE)

# Everything that changes the binaries goes into the key.
if(WIN32)
  set(_target windows-x86_64)
  set(_args -DCMAKE_TOOLCHAIN_FILE=${_varnel_root}/cmake/toolchain-mingw64.cmake)
else()
  set(_target native-${CMAKE_SYSTEM_PROCESSOR})
  set(_args -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
endif()
list(APPEND _args -DCMAKE_BUILD_TYPE=Release -DWHISPER_SOURCE_DIR=${VARNEL2_WHISPER_SOURCE_DIR})
file(READ ${_varnel_root}/cmake/whisper/CMakeLists.txt _glue1)
file(READ ${_varnel_root}/cmake/whisper/compat.h _glue2)
file(READ ${_varnel_root}/cmake/toolchain-mingw64.cmake _glue3)
# The checkout's own folder is left out of the key (the glue files' contents are in it), so a
# clone anywhere else, such as CI's, reuses the same build.
string(REPLACE "${_varnel_root}" "<checkout>" _key_args "${_args}")
string(SHA256 _key "${VARNEL2_WHISPER_TGZ_SHA256}|${_target}|${_key_args}|${_glue1}|${_glue2}|${_glue3}|${CMAKE_CXX_COMPILER_VERSION}")
string(SUBSTRING ${_key} 0 16 _key)
set(_wb ${_cache}/whisper-build-${_key}-${_target})
file(LOCK ${_wb}.lock GUARD FILE TIMEOUT 3600)

if(NOT EXISTS ${_wb}/.complete)
  message(STATUS "Building whisper + ggml for ${_target} into ${_wb} (several minutes, once)")
  file(REMOVE_RECURSE ${_wb})
  file(MAKE_DIRECTORY ${_wb})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -G Ninja -S ${_varnel_root}/cmake/whisper -B ${_wb} ${_args}
    RESULT_VARIABLE rc OUTPUT_FILE ${_wb}/configure.log ERROR_FILE ${_wb}/configure.log)
  if(rc EQUAL 0)
    execute_process(
      COMMAND ${CMAKE_COMMAND} --build ${_wb} -j 2
      RESULT_VARIABLE rc OUTPUT_FILE ${_wb}/build.log ERROR_FILE ${_wb}/build.log)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "whisper build failed (${rc}); see ${_wb}/configure.log and ${_wb}/build.log")
  endif()
  file(TOUCH ${_wb}/.complete)
endif()
file(LOCK ${_wb}.lock RELEASE)

set(_inc ${VARNEL2_WHISPER_SOURCE_DIR}/include ${VARNEL2_WHISPER_SOURCE_DIR}/ggml/include)
function(_varnel_import name)
  add_library(whisper::${name} SHARED IMPORTED GLOBAL)
  if(WIN32)
    set_target_properties(whisper::${name} PROPERTIES
      IMPORTED_LOCATION ${_wb}/bin/${name}.dll IMPORTED_IMPLIB ${_wb}/lib/${name}.dll.a)
  else()
    set_target_properties(whisper::${name} PROPERTIES IMPORTED_LOCATION ${_wb}/bin/lib${name}.so)
  endif()
  set_target_properties(whisper::${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_inc}")
endfunction()
_varnel_import(ggml-base)
_varnel_import(ggml)
_varnel_import(whisper)
set_target_properties(whisper::ggml PROPERTIES INTERFACE_LINK_LIBRARIES whisper::ggml-base)
set_target_properties(whisper::whisper PROPERTIES INTERFACE_LINK_LIBRARIES whisper::ggml)

set(VARNEL2_WHISPER_BIN_DIR ${_wb}/bin)
if(WIN32)
  file(GLOB VARNEL2_WHISPER_RUNTIME_FILES ${_wb}/bin/whisper.dll ${_wb}/bin/ggml.dll ${_wb}/bin/ggml-base.dll
       ${_wb}/bin/ggml-cpu-*.dll)
else()
  file(GLOB VARNEL2_WHISPER_RUNTIME_FILES ${_wb}/bin/libwhisper.so* ${_wb}/bin/libggml.so* ${_wb}/bin/libggml-base.so*
       ${_wb}/bin/libggml-cpu-*.so)
endif()
