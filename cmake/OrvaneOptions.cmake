# Compiler flags shared by every target, and the helpers that declare
# components and their tests.

add_library(orvane_options INTERFACE)
target_compile_options(orvane_options INTERFACE
  -Wall -Wextra -Wpedantic
  # Calibration arithmetic must be reproducible: no fused multiply-add.
  -ffp-contract=off)
# gcc 12 reports std::optional members as maybe-uninitialized at -O2 where they
# are not; the warning is noise there.
# At -O3 it also reports overlapping copies inside std::string concatenation
# (a known false positive of gcc 12's -Wrestrict).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orvane_options INTERFACE -Wno-maybe-uninitialized -Wno-restrict)
endif()
if(ORVANE_WERROR)
  target_compile_options(orvane_options INTERFACE -Werror)
endif()
# Asio pulls in its own deprecated APIs unless told otherwise.
target_compile_definitions(orvane_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 10 is the oldest system served; NOMINMAX keeps <windows.h> from
  # defining min and max as macros over std::min and std::max.
  target_compile_definitions(orvane_options INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX)
endif()

if(ORVANE_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # clang 14 cannot emit the function-type check's prologue data for the
  # split parts of a coroutine ("Cannot represent a difference across
  # sections"); gcc has no such check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND _san -fno-sanitize=function)
  endif()
elseif(ORVANE_SANITIZE STREQUAL "thread")
  # Asio uses standalone fences, which ThreadSanitizer cannot model; gcc warns
  # (clang has no such warning, and refuses the unknown option).
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT ORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
# A C program that links the library built with clang's ASan + UBSan must
# carry clang's C++ sanitizer runtime, which the library's vptr checks call,
# and the C++ library that runtime needs: a C driver links neither by itself.
set(VELORIN_C_HOST_LINK_OPTIONS "")
set(VELORIN_C_HOST_LIBS "")
if(ORVANE_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELORIN_C_HOST_LINK_OPTIONS -fsanitize-link-c++-runtime)
  set(VELORIN_C_HOST_LIBS stdc++)
endif()

if(ORVANE_BUILD_FUZZ)
  # Every library of the fuzz tree gives the fuzzer coverage feedback and runs
  # under the address and undefined-behaviour sanitizers.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# orvane_component(<name> SOURCES ... DEPS ...): a static library with a
# public include/ directory.
function(orvane_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${C_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC orvane_options ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
endfunction()

# The test programs of the Windows build (run under wine). The others drive
# POSIX interfaces themselves (fork, pipes, setenv, /proc, BSD sockets) to set
# up their cases, or start Linux tools such as tshark and python3.
set(ORVANE_WINDOWS_TESTS
  runtime_broadcast_tests runtime_platform_tests actor_tests logging_concurrency_tests logging_platform_tests
  config_tests
  orvane_sdk_types_tests orvane_sdk_cal_tests orvane_sdk_cal_concurrency_tests
  sensor_config_tests sensor_config_platform_tests
  orvane_sdk_platform_tests orvane_sdk_replay_clock_tests orvane_sdk_calibration_stage_tests
  orvane_sdk_sensor_tests source_config_tests velorin_library_path_platform_tests
  velorin_platform_tests)

# orvane_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary
# registered as one CTest test. Tests labelled "concurrency" also run in the
# ThreadSanitizer build.
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  if(WIN32 AND NOT name IN_LIST ORVANE_WINDOWS_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orvane_options ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()

# orvane_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built only in
# the fuzz tree (clang, ORVANE_BUILD_FUZZ=ON).
function(orvane_fuzz name)
  if(NOT ORVANE_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE orvane_options ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVANE_FUZZ_TARGETS ${name})
endfunction()

# Windows: the platform test programs and the velorin DLL (once the tree has
# it) are built together by the target `windows_platform`, and a test reads
# each one's import table and fails on any DLL that is not part of Windows;
# another fails on any that registers destructors of thread-local objects.
# The C host programs of the DLL (which import it) and the capture maker their
# tests need are built with them.
if(WIN32)
  function(_orvane_windows_platform)
    set(_binaries)
    foreach(_target velorin runtime_platform_tests logging_platform_tests sensor_config_platform_tests
                    orvane_sdk_platform_tests
                    velorin_library_path_platform_tests velorin_platform_tests)
      if(TARGET ${_target})
        list(APPEND _binaries ${_target})
        if(ORVANE_BUILD_TESTS)
          add_test(NAME windows_imports_${_target}
                   COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DBINARY=$<TARGET_FILE:${_target}>
                           -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/check_imports.cmake)
          add_test(NAME windows_thread_locals_${_target}
                   COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DBINARY=$<TARGET_FILE:${_target}>
                           -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/check_thread_locals.cmake)
        endif()
      endif()
    endforeach()
    if(ORVANE_BUILD_TESTS)
      get_property(_hosts GLOBAL PROPERTY ORVANE_WINDOWS_HOSTS)
      list(APPEND _binaries ${_hosts} make_capture)
    endif()
    add_custom_target(windows_platform DEPENDS ${_binaries})
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _orvane_windows_platform)
endif()
