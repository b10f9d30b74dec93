# Include folders. Every header is included as "qz_scanner/<package>/<file>.h" (the core's as
# "qz_scanner/<file>.h"), yet no target sees the repository's top: each target's own headers
# are staged in the build tree below ${PROJECT_BINARY_DIR}/include/<target>/, as links made
# at configure time to its source folder, and that staging folder is the include folder it
# gives to what links it. A target therefore sees its own headers and those of the packages
# it links (DEPS, and theirs in turn); an include of any other package's header fails to
# compile. The generated qz_build_settings.h is the same: only what links qz_build_settings
# (cmake/QzSettings.cmake) sees it.

# qz_stage_include(<target> <PUBLIC|PRIVATE|INTERFACE> <folder> [TOP_HEADERS])
# Makes the headers of <folder> (relative to the source tree, e.g. qz_scanner/api, tests)
# includable by <target> under that same folder name: one link to the folder or, with
# TOP_HEADERS, one link per header at the folder's top (for a folder that holds other
# packages in its subfolders). The staging folder is mapped back to the source tree's
# relative names (-ffile-prefix-map), so that the binaries' file names are the include texts.
function(qz_stage_include target scope folder)
  cmake_parse_arguments(ARG "TOP_HEADERS" "" "" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(stage ${root}/${folder})
  get_filename_component(parent ${stage} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(ARG_TOP_HEADERS)
    if(IS_SYMLINK ${stage})
      file(REMOVE ${stage})
    endif()
    file(MAKE_DIRECTORY ${stage})
    file(GLOB staged ${stage}/*)
    if(staged)
      file(REMOVE ${staged})
    endif()
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${stage}/${name} SYMBOLIC)
    endforeach()
  else()
    if(IS_DIRECTORY ${stage} AND NOT IS_SYMLINK ${stage})
      file(REMOVE_RECURSE ${stage})
    endif()
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${stage} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
  target_compile_options(${target} ${scope} -ffile-prefix-map=${root}/=)
endfunction()

# qz_package(<target> [SOURCES ...] [DEPS ...])
# One folder, one static library (header-only without SOURCES), one namespace. It stages its
# folder's headers (the headers at its top only, when its subfolders hold packages of their
# own, as qz_scanner/ does) and links DEPS publicly: the packages whose headers it includes,
# and the libraries it calls. Each package is recorded with its DEPS (the global property
# QZ_PACKAGES: "<folder>|<target>|<deps>"), which tests/docs checks against the includes.
function(qz_package target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  file(GLOB subpackages ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  if(subpackages)
    qz_stage_include(${target} ${scope} ${folder} TOP_HEADERS)
  else()
    qz_stage_include(${target} ${scope} ${folder})
  endif()
  target_link_libraries(${target} ${scope} ${ARG_DEPS})
  string(JOIN "," deps ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QZ_PACKAGES "${folder}|${target}|${deps}")
endfunction()

# qz_test(<name> [LINUX_ONLY] SOURCES ... DEPS ...): one GoogleTest binary registered with
# ctest. LINUX_ONLY: a test of the Linux build only (it needs the development backend or
# other programs of the build machine); the Windows build leaves it out.
# In the Windows build a test binary is one ctest test that runs under Wine (the cross
# compiling emulator), with the Wine prefix of the test stage: one Wine process per binary
# rather than one per test case.
# A test sees the headers of what it links (DEPS) and the tests' own helpers (qz_test_support,
# tests/CMakeLists.txt: "tests/<folder>/<file>.h").
function(qz_test name)
  cmake_parse_arguments(ARG "LINUX_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32 AND ARG_LINUX_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qz_test_support qz_test_main GTest::gtest GTest::gmock)
  if(WIN32)
    qz_wine_path(build_dir ${PROJECT_BINARY_DIR})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 600
      ENVIRONMENT "QZ_BUILD_DIR=${build_dir}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QZ_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
