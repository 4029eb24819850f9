# The frame FIFO, the set-up of new sensors with their calibration look-up
# (and the platform's user directories it needs), and replay control.
if(WIN32)
  set(_cffi_user_dirs src/platform/user_dirs_windows.cpp)
  set(_cffi_platform_libs shell32 ole32)
else()
  set(_cffi_user_dirs src/platform/user_dirs_linux.cpp)
  set(_cffi_platform_libs ${CMAKE_DL_LIBS})
endif()
orvane_component(velorin-fifo-setup-replay
  SOURCES
    src/fifo/fifo_buffer.cpp
    src/calibration/calibration_lookup.cpp
    src/platform/user_dirs_file.cpp
    src/replay/replay_control.cpp
    src/setup/sensor_setup.cpp
    ${_cffi_user_dirs}
  DEPS orvane-runtime orvane-logging orvane-sdk-types orvane-sdk-cal orvane-sdk
  PRIVATE_DEPS ${_cffi_platform_libs})
target_include_directories(velorin-fifo-setup-replay PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

# The exported functions themselves belong to the library's own objects.
list(APPEND VELORIN_PART_EXPORTS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/fifo/fifo_exports.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/replay/replay_exports.cpp)

orvane_test(velorin_fifo_tests
  SOURCES tests/fifo_buffer_test.cpp
  DEPS velorin-fifo-setup-replay
  LABELS concurrency)

orvane_test(velorin_sensor_setup_tests
  SOURCES tests/sensor_setup_test.cpp
  DEPS velorin-fifo-setup-replay
  LABELS concurrency)

orvane_test(velorin_calibration_lookup_tests
  SOURCES tests/calibration_lookup_test.cpp tests/user_dirs_file_test.cpp
  DEPS velorin-fifo-setup-replay)
if(TARGET velorin_calibration_lookup_tests)
  target_compile_definitions(velorin_calibration_lookup_tests PRIVATE
    ORVANE_CAL_TEST_DATA="${PROJECT_SOURCE_DIR}/orvane-sdk-cal/tests/data")
endif()

orvane_test(velorin_replay_control_tests
  SOURCES tests/replay_control_test.cpp
  DEPS velorin-fifo-setup-replay
  LABELS concurrency)
if(TARGET velorin_replay_control_tests)
  target_include_directories(velorin_replay_control_tests PRIVATE ${PROJECT_SOURCE_DIR}/orvane-sdk/tests/source)
endif()

# The user-directory file reader on its own: the fuzz tree builds no actor code.
orvane_fuzz(fuzz_user_dirs_file SOURCES fuzz/fuzz_user_dirs_file.cpp src/platform/user_dirs_file.cpp DEPS orvane_options)
if(TARGET fuzz_user_dirs_file)
  target_include_directories(fuzz_user_dirs_file PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# The frame FIFO and replay control as a host uses them: plain C99 programs
# linked to the shared library, replaying the capture that io.cmake makes.
if(ORVANE_BUILD_TESTS)
  foreach(_program fifo_exports_test replay_exports_test frame_modes_test sensor_timeout_test)
    velorin_c_host(velorin_${_program} tests/${_program}.c)
    add_test(NAME velorin_${_program} COMMAND velorin_${_program} ${CMAKE_CURRENT_BINARY_DIR}/io-capture-sensor.pcap)
    velorin_c_host_test(velorin_${_program} FIXTURES_REQUIRED velorin_io_captures)
  endforeach()
endif()

# The folders the platform gives (log, documents) in a temporary profile, and
# names outside ASCII from the host to the file system and back into the log.
# Under Windows the profile is redirected in the user's registry, which other
# programs of the same user would see meanwhile: that test runs alone.
orvane_test(velorin_platform_tests
  SOURCES tests/platform_test.cpp
  DEPS orvane-sdk-cffi orvane-sdk-types-builders)
if(TARGET velorin_platform_tests)
  target_compile_definitions(velorin_platform_tests PRIVATE
    ORVANE_CAL_TEST_DATA="${PROJECT_SOURCE_DIR}/orvane-sdk-cal/tests/data")
  if(WIN32)
    set_tests_properties(velorin_platform_tests PROPERTIES RUN_SERIAL ON)
  endif()
endif()
