# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# so that std::thread runs on winpthreads):
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake
# Debian packages: g++-mingw-w64-x86-64-posix libz-mingw-w64-dev, and
# googletest (the sources, built here) and wine wine64 to run the tests.
#
# Libraries come from the MinGW tree alone (/usr/x86_64-w64-mingw32), never
# from the build machine's /usr.  When Wine is found, ctest runs every test
# program through it (and gtest_discover_tests lists the tests with it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QVT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QVT_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QVT_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The C and C++ runtimes and winpthreads linked in: a program runs from any
# folder without DLLs beside it (libstdc++-6.dll, libwinpthread-1.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# Debian's header-only libraries (CLI11, nlohmann-json) serve any target, but
# their CMake files name /usr/include, whose C headers are glibc's.  They are
# seen through a folder of links that holds nothing else, searched after the
# MinGW tree.
set(QVT_MINGW_HEADER_ONLY ${CMAKE_BINARY_DIR}/mingw-header-only)
foreach(link usr/include/CLI usr/include/nlohmann usr/share/cmake/CLI11 usr/share/cmake/nlohmann_json)
  get_filename_component(link_folder ${QVT_MINGW_HEADER_ONLY}/${link} DIRECTORY)
  if(EXISTS /${link} AND NOT EXISTS ${QVT_MINGW_HEADER_ONLY}/${link})
    file(MAKE_DIRECTORY ${link_folder})
    file(CREATE_LINK /${link} ${QVT_MINGW_HEADER_ONLY}/${link} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${QVT_MINGW_TRIPLE} ${QVT_MINGW_HEADER_ONLY})
# CMAKE_PREFIX_PATH (the cache's or the environment's) names folders where
# Windows libraries were installed on this machine (cmake --install of a
# cross build, the libraries of tools/mingw-image-libs).  Each is a root too:
# a prefix that is already under a root is searched as it is, where alone it
# would be looked for under the MinGW tree, and find_package would miss it.
set(QVT_MINGW_PREFIXES ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" QVT_MINGW_ENV_PREFIXES "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND QVT_MINGW_PREFIXES ${QVT_MINGW_ENV_PREFIXES})
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${QVT_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QVT_WINE wine)
if(QVT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVT_WINE})
endif()
