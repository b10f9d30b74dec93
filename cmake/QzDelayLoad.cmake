# The Windows program's imports that are not KnownDLLs are delay-loaded. The loader resolves
# static imports before the program's first instruction and looks for them in the
# program's own folder first: a userenv.dll planted beside the program in Downloads would
# be loaded. Delay-loaded, each DLL is loaded on the first call into it, by then through a
# search that the program has limited to the system folder (platform::RestrictLibrarySearch,
# the first thing main does; the delay-load helper's LoadLibrary follows that limit).
#
# The delay-import libraries are made here from mingw-w64's own import libraries (their
# functions, under the DLL's name) and take their names: they sit in front of the system
# root both on the linker's search path and for find_library (the pkg-config modules' -l
# flags), so that every -lcrypt32, whoever asks for it, links the delay-loaded form.
set(QZ_DELAY_LOADED_DLLS userenv iphlpapi wintrust crypt32 ncrypt bcrypt)

set(QZ_DELAYLOAD_ROOT ${CMAKE_BINARY_DIR}/delayload)
file(MAKE_DIRECTORY ${QZ_DELAYLOAD_ROOT}/lib)
find_program(QZ_MINGW_NM ${QZ_MINGW_TRIPLET}-nm REQUIRED)
find_program(QZ_MINGW_DLLTOOL ${QZ_MINGW_TRIPLET}-dlltool REQUIRED)
foreach(lib IN LISTS QZ_DELAY_LOADED_DLLS)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=lib${lib}.a
    OUTPUT_VARIABLE implib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${implib}" OR NOT EXISTS "${implib}")
    message(FATAL_ERROR "mingw-w64's import library lib${lib}.a was not found")
  endif()
  execute_process(COMMAND ${QZ_MINGW_DLLTOOL} --identify ${implib}
    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR dll STREQUAL "")
    message(FATAL_ERROR "cannot tell which DLL lib${lib}.a imports from")
  endif()
  # The import library's functions: each has a thunk (T) beside its import slot; data
  # exports (an import slot alone) cannot be delay-loaded and are left out.
  execute_process(COMMAND ${QZ_MINGW_NM} --defined-only ${implib}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the functions of lib${lib}.a")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ T [A-Za-z_][A-Za-z0-9_@?$]*" thunks "${symbols}")
  set(def "LIBRARY ${dll}\nEXPORTS\n")
  foreach(thunk IN LISTS thunks)
    string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" name "${thunk}")
    string(APPEND def "${name}\n")
  endforeach()
  file(WRITE ${QZ_DELAYLOAD_ROOT}/${lib}.def "${def}")
  # dlltool names the library's members and symbols after the output path as given: given
  # relative to the library's folder, no path of the build tree enters the library (the
  # linker orders the import sections by those names, so the tree's path would move the
  # program's import tables).
  execute_process(COMMAND ${QZ_MINGW_DLLTOOL} --input-def ../${lib}.def --output-delaylib lib${lib}.a
    WORKING_DIRECTORY ${QZ_DELAYLOAD_ROOT}/lib RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}")
  endif()
endforeach()
link_directories(BEFORE ${QZ_DELAYLOAD_ROOT}/lib)
list(PREPEND CMAKE_FIND_ROOT_PATH ${QZ_DELAYLOAD_ROOT})

# The linker places the import sections of the libraries it links in the order of the
# libraries' file names as it opened them, full path and all: the delay-import libraries,
# found below the build tree, would sort before or after mingw-w64's own (/usr/...) as the
# tree's path does, and the program's import tables would differ from tree to tree. The
# delivered program searches them first through a path relative to its own link folder,
# the same in every tree (the link runs in the target's build folder).
function(qz_delay_load_relative_search target)
  file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR} ${QZ_DELAYLOAD_ROOT}/lib)
  target_link_options(${target} BEFORE PRIVATE -L${rel})
endfunction()
