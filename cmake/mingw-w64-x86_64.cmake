# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, posix thread model).
# The -posix compilers are named explicitly: the win32 thread model has no std::thread,
# std::mutex or std::async, and the plain x86_64-w64-mingw32-g++ name may point at either.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(QZ_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QZ_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZ_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QZ_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QZ_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QZ_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw-w64 system root and the Windows libraries' prefix
# (QZ_WINDOWS_DEPS_PREFIX, see scripts/build-windows-deps); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_TRIPLET})
if(NOT QZ_WINDOWS_DEPS_PREFIX AND DEFINED ENV{QZ_WINDOWS_DEPS_PREFIX})
  set(QZ_WINDOWS_DEPS_PREFIX $ENV{QZ_WINDOWS_DEPS_PREFIX})
endif()
if(QZ_WINDOWS_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QZ_WINDOWS_DEPS_PREFIX})
  # pkg-config reads the prefix's files only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${QZ_WINDOWS_DEPS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QZ_WINDOWS_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the import libraries beside them (libz.dll.a) would make the program
# depend on DLLs that Windows does not ship.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
