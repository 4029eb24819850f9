# Fails when a Windows binary imports any DLL that is not part of Windows:
# the library must run on a bare system, without mingw-w64's runtime DLLs
# (libstdc++, libgcc, libwinpthread) or any other library beside it.
# Usage: cmake -DOBJDUMP=<objdump> -DBINARY=<dll or exe> -P check_imports.cmake
cmake_minimum_required(VERSION 3.25)

set(_system_dlls
  advapi32.dll bcrypt.dll crypt32.dll dbghelp.dll iphlpapi.dll kernel32.dll mswsock.dll msvcrt.dll
  ntdll.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll secur32.dll shell32.dll shlwapi.dll user32.dll
  userenv.dll version.dll winmm.dll ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${BINARY} OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${BINARY}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" _entries "${_dump}")
if(NOT _entries)
  message(FATAL_ERROR "no import table found in ${BINARY}")
endif()
set(_foreign)
foreach(_entry IN LISTS _entries)
  string(REGEX REPLACE "DLL Name: *" "" _name "${_entry}")
  string(STRIP "${_name}" _name)
  string(TOLOWER "${_name}" _lower)
  if(NOT _lower IN_LIST _system_dlls)
    list(APPEND _foreign "${_name}")
  endif()
  message(STATUS "imports ${_name}")
endforeach()
if(_foreign)
  message(FATAL_ERROR "${BINARY} imports DLLs that are not part of Windows: ${_foreign}")
endif()
