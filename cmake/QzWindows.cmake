# The Windows build (cross-compiled with cmake/mingw-w64-x86_64.cmake): one static
# qz_scanner.exe. The libraries are the static archives of the prefix that
# scripts/build-windows-deps builds (QZ_WINDOWS_DEPS_PREFIX), found through their pkg-config
# files with their private dependencies, one module at a time, under the target names the
# Linux build gets from its find modules. Tools that run during the build (the sealing tool)
# are built for the build machine.

set(QZ_WINDOWS_DEPS_PREFIX "${QZ_WINDOWS_DEPS_PREFIX}" CACHE PATH "Prefix of the Windows libraries (scripts/build-windows-deps)")
if(NOT IS_DIRECTORY "${QZ_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
  message(FATAL_ERROR "QZ_WINDOWS_DEPS_PREFIX does not name the prefix of the Windows libraries; "
    "scripts/build-windows builds it and passes it")
endif()

# Self-contained program: no DLL beyond those Windows ships, and none of those that are not
# KnownDLLs loaded before the program limits the search to the system folder.
add_link_options(-static)
include(cmake/QzDelayLoad.cmake)
# The Windows facilities of the platform layer and of the static OpenSSL, curl and GnuTLS.
link_libraries(wintrust crypt32 ncrypt bcrypt ws2_32 iphlpapi userenv shell32 ole32 uuid advapi32)

set(PKG_CONFIG_ARGN --static)
function(qz_windows_library target module)
  string(MAKE_C_IDENTIFIER "QZW_${module}" id)
  pkg_check_modules(${id} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(${target} INTERFACE PkgConfig::${id})
endfunction()

qz_windows_library(OpenSSL::Crypto libcrypto)
qz_windows_library(OpenSSL::SSL libssl)
if(QZW_libcrypto_VERSION VERSION_LESS 3)
  message(FATAL_ERROR "OpenSSL 3 is needed, the prefix has ${QZW_libcrypto_VERSION}")
endif()
qz_windows_library(CURL::libcurl libcurl)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
qz_windows_library(ZLIB::ZLIB zlib)
qz_windows_library(EXPAT::EXPAT expat)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)

# The sealing tool, built for the build machine from the same source.
include(ExternalProject)
set(QZ_HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/host-tools)
set(QZ_SEAL_COMMAND ${QZ_HOST_TOOLS_DIR}/qz_seal)
# (C++ only: a C compiler given would be reported as a variable the project did not use.)
set(host_args -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=c++
  -DQZ_SOURCE_DIR=${PROJECT_SOURCE_DIR})
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND host_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(qz_seal
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/host-tools
  BINARY_DIR ${QZ_HOST_TOOLS_DIR}
  CMAKE_ARGS ${host_args}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${QZ_SEAL_COMMAND}
  INSTALL_COMMAND ""
  # Its configure and build output goes to log files beside it, shown when a step fails, so
  # that it does not interleave with the build's progress line.
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)

# Tests run under Wine: every test program of this tree through tests/wine/wine-run, in the
# tree's own Wine prefix (made fresh by the test stage, see tests/wine).
set(QZ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine/prefix)
set(QZ_WINE_HOME ${CMAKE_BINARY_DIR}/wine/home)
configure_file(${PROJECT_SOURCE_DIR}/tests/wine/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# A build-tree path as the Windows programs under Wine see it (drive Z: is the Unix root).
function(qz_wine_path out path)
  string(REPLACE "/" "\\" p "${path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()
