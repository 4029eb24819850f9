# Cross build for Windows x86-64 with Debian's mingw-w64 compiler, POSIX-threads
# variant (std::thread and std::mutex need it). Everything is linked statically
# so that the programs and the DLL import only system DLLs. The libraries come
# from the prefix that scripts/setup fills; test programs run under wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_orvane_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_orvane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_orvane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_orvane_triple}-windres)

if(NOT ORVANE_MINGW_PREFIX)
  if(DEFINED ENV{ORVANE_MINGW_PREFIX})
    set(ORVANE_MINGW_PREFIX "$ENV{ORVANE_MINGW_PREFIX}")
  else()
    set(ORVANE_MINGW_PREFIX "$ENV{HOME}/.cache/orvane-sdk-mingw")
  endif()
endif()
set(ORVANE_MINGW_PREFIX "${ORVANE_MINGW_PREFIX}" CACHE PATH "Libraries built for mingw-w64 by scripts/setup")
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_orvane_triple} ${ORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread go into every binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The header-only libraries (Asio, spdlog, fmt, toml11, nlohmann/json, the
# ordered map) and LZ4 stand in the prefix's include directory, which takes
# the place that /usr/include has in the Linux build.
set(CMAKE_C_FLAGS_INIT "-isystem ${ORVANE_MINGW_PREFIX}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ORVANE_MINGW_PREFIX}/include")

# The header-only libraries of the Linux build, declared for the prefix's
# include directory (Debian's package files point at /usr/include, which
# holds the Linux C library's headers too).
foreach(_pkg fmt spdlog toml11 tsl-ordered-map nlohmann_json)
  set(${_pkg}_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "")
endforeach()

# Test programs run under wine; Debian installs the 64-bit loader off PATH.
find_program(ORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE})
endif()
