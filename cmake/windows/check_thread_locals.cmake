# Fails when a Windows binary registers destructors of thread-local objects.
# mingw-w64 emulates thread-local storage and frees a thread's variables
# before those destructors run, so they would work on freed memory; the
# registration function is linked in exactly when some object needs it.
# Usage: cmake -DOBJDUMP=<objdump> -DBINARY=<dll or exe> -P check_thread_locals.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -t ${BINARY} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${BINARY}")
endif()
# A stripped binary would pass without saying anything.
if(NOT _symbols MATCHES "__emutls_get_address")
  message(FATAL_ERROR "no symbol table (or no thread-local storage) found in ${BINARY}")
endif()
if(_symbols MATCHES "[ \t]__cxa_thread_atexit[\r\n]")
  message(FATAL_ERROR "${BINARY} registers destructors of thread-local objects (__cxa_thread_atexit)")
endif()
