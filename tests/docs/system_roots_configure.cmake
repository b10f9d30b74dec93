# Configures a scratch tree with the release recipe's words for the system's roots,
# -DQZ_BACKEND_CA_FILE=SYSTEM -DQZ_CODESIGN_ROOTS_FILE=SYSTEM given without a type, and checks
# that both stay the word SYSTEM (a FILEPATH variable would make them a path) and select the
# system's roots, also after a second configure.
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -P system_roots_configure.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${SCRATCH_DIR}")
file(MAKE_DIRECTORY "${SCRATCH_DIR}")

function(configure_scratch)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF
            -DQZ_BACKEND_CA_FILE=SYSTEM -DQZ_CODESIGN_ROOTS_FILE=SYSTEM
    WORKING_DIRECTORY "${SCRATCH_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure with SYSTEM roots failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "QZ backend roots: the system's")
    message(FATAL_ERROR "the backend roots are not the system's:\n${out}")
  endif()
  file(STRINGS "${SCRATCH_DIR}/CMakeCache.txt" cache REGEX "^QZ_(BACKEND_CA|CODESIGN_ROOTS)_FILE:")
  foreach(want "QZ_BACKEND_CA_FILE:FILEPATH=SYSTEM" "QZ_CODESIGN_ROOTS_FILE:FILEPATH=SYSTEM")
    if(NOT want IN_LIST cache)
      message(FATAL_ERROR "CMakeCache.txt holds ${cache}, not ${want}")
    endif()
  endforeach()
  file(READ "${SCRATCH_DIR}/generated/qz_build_settings.h" settings)
  if(NOT settings MATCHES "kCodeSignSystemRoots = true;")
    message(FATAL_ERROR "the code-signature check does not trust the machine's roots:\n${settings}")
  endif()
endfunction()

configure_scratch()
configure_scratch()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
message(STATUS "SYSTEM roots: configured twice, both settings kept")
