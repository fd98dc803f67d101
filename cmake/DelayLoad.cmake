# Delay-loaded import libraries (Windows build only): programs linking them call into the DLL
# through thunks that bind each function on its first call instead of at process start.
#
#   varnel_delay_import(<dll base name>...)
#     defines sysdelay::<name> for system DLLs, made from the toolchain's own import library
#     (every function it exports, under the DLL name it records).
#   varnel_delay_import_def(<name> <def file>)
#     defines sysdelay::<name> from a module-definition file (LIBRARY and EXPORTS lines).
#
# The launcher links these so that its import table holds only KERNEL32 and the C runtime; its
# binder (launcher/src/base/win32_system_libraries.cpp) loads each DLL from the system folder only.
include_guard(GLOBAL)

function(_varnel_delay_library name def dll)
  set(lib ${CMAKE_BINARY_DIR}/delay_import/lib${name}_delay.a)
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${dll} --output-delaylib ${lib}
                  COMMAND_ERROR_IS_FATAL ANY)
  add_library(sysdelay::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(sysdelay::${name} PROPERTIES IMPORTED_LOCATION ${lib})
endfunction()

function(varnel_delay_import)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/delay_import)
  foreach(name IN LISTS ARGN)
    if(TARGET sysdelay::${name})
      continue()
    endif()
    unset(implib)
    find_library(implib NAMES lib${name}.a NO_CACHE REQUIRED)
    execute_process(COMMAND ${CMAKE_DLLTOOL} --identify ${implib}
                    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_NM} --defined-only ${implib} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    # Functions are the code symbols (T); data exports cannot be bound late and stay out.
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" functions "${symbols}")
    list(TRANSFORM functions REPLACE "^[0-9a-f]+ T " "")
    list(REMOVE_DUPLICATES functions)
    list(SORT functions)
    list(JOIN functions "\n" body)
    set(def ${CMAKE_BINARY_DIR}/delay_import/${name}.def)
    file(WRITE ${def} "LIBRARY ${dll}\nEXPORTS\n${body}\n")
    _varnel_delay_library(${name} ${def} ${dll})
  endforeach()
endfunction()

function(varnel_delay_import_def name def)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/delay_import)
  file(STRINGS ${def} library REGEX "^LIBRARY ")
  string(REGEX REPLACE "^LIBRARY +" "" dll "${library}")
  _varnel_delay_library(${name} ${def} ${dll})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
endfunction()
