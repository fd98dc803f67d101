# Third-party libraries, all from Debian packages. Each is exposed as an imported target so that
# components link the same names on both builds:
#   dep::json (nlohmann-json), dep::utf8 (utfcpp), dep::gcrypt (libgcrypt), dep::zlib,
#   GTest::gtest / GTest::gtest_main / GTest::gmock (Debian's prebuilt libraries on the host build;
#   built from Debian's googletest sources for mingw, which has no package of them).

if(WIN32)
  set(_mingw_root /usr/x86_64-w64-mingw32)
  # Header-only libraries live in /usr/include, which must never be on mingw's include path:
  # expose just their folders through symlinks.
  set(_hdr ${CMAKE_BINARY_DIR}/third_party_headers)
  file(MAKE_DIRECTORY ${_hdr})
  foreach(_d nlohmann utf8cpp)
    if(NOT EXISTS ${_hdr}/${_d})
      file(CREATE_LINK /usr/include/${_d} ${_hdr}/${_d} SYMBOLIC)
    endif()
  endforeach()
  add_library(dep::json INTERFACE IMPORTED)
  target_include_directories(dep::json INTERFACE ${_hdr})
  add_library(dep::utf8 INTERFACE IMPORTED)
  target_include_directories(dep::utf8 INTERFACE ${_hdr}/utf8cpp)

  # System DLLs bound on first call (see DelayLoad.cmake); libgcrypt and libgpg-error call into
  # ws2_32, advapi32 and user32 only on paths the launcher rarely or never takes.
  include(DelayLoad)
  varnel_delay_import(ws2_32 advapi32 user32 winhttp bcrypt crypt32 shell32 ole32)
  add_library(dep::gcrypt INTERFACE IMPORTED)
  target_link_libraries(dep::gcrypt INTERFACE ${_mingw_root}/lib/libgcrypt.a ${_mingw_root}/lib/libgpg-error.a
                        sysdelay::ws2_32 sysdelay::advapi32 sysdelay::user32)
  add_library(dep::zlib INTERFACE IMPORTED)
  target_link_libraries(dep::zlib INTERFACE ${_mingw_root}/lib/libz.a)
else()
  find_package(nlohmann_json 3 REQUIRED)
  add_library(dep::json INTERFACE IMPORTED)
  target_link_libraries(dep::json INTERFACE nlohmann_json::nlohmann_json)
  add_library(dep::utf8 INTERFACE IMPORTED)
  target_include_directories(dep::utf8 INTERFACE /usr/include/utf8cpp)

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(dep::gcrypt INTERFACE IMPORTED)
  target_link_libraries(dep::gcrypt INTERFACE PkgConfig::GCRYPT)
  find_package(ZLIB REQUIRED)
  add_library(dep::zlib INTERFACE IMPORTED)
  target_link_libraries(dep::zlib INTERFACE ZLIB::ZLIB)
endif()

if(BUILD_TESTING AND NOT VARNEL2_FUZZ)
  if(WIN32)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest CONFIG REQUIRED)
  endif()
  include(GoogleTest)
endif()
