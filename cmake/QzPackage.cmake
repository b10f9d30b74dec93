# qz_package(<target> [SOURCES ...] [DEPS ...])
# One folder, one static library, one namespace. Include paths are rooted at the
# repository top so that every header is included as "qz_scanner/<package>/<file>.h".
function(qz_package target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# qz_test(<name> [LINUX_ONLY] SOURCES ... DEPS ...): one GoogleTest binary registered with
# ctest. LINUX_ONLY: a test of the Linux build only (it needs the development backend or
# other programs of the build machine); the Windows build leaves it out.
# In the Windows build a test binary is one ctest test that runs under Wine (the cross
# compiling emulator), with the Wine prefix of the test stage: one Wine process per binary
# rather than one per test case.
function(qz_test name)
  cmake_parse_arguments(ARG "LINUX_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32 AND ARG_LINUX_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qz_test_main GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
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
