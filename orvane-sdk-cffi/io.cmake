# The input/output half of the C interface: source control, listener
# callbacks with the boundary records, and the sensor-information queries.

# The parts that need no library instance, tested on their own.
add_library(velorin-io STATIC src/io/listener_registry.cpp src/io/source_entries.cpp)
target_include_directories(velorin-io PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(velorin-io PUBLIC orvane_options orvane-sdk)

# The exports themselves, compiled with the rest of the interface's objects.
set(VELORIN_IO_EXPORTS src/io/listeners.cpp src/io/sensor_queries.cpp src/io/sources.cpp)

orvane_test(velorin_boundary_tests
  SOURCES tests/boundary_test.cpp
  DEPS velorin-io)

orvane_test(velorin_source_entries_tests
  SOURCES tests/source_entries_test.cpp
  DEPS velorin-io)

orvane_test(velorin_listener_registry_tests
  SOURCES tests/listener_registry_test.cpp
  DEPS velorin-io
  LABELS concurrency)

# The exports as a host uses them: plain C99 programs linked to the shared
# library, replaying captures that make_capture writes first.
if(ORVANE_BUILD_TESTS)
  set(_captures ${CMAKE_CURRENT_BINARY_DIR}/io-capture)
  foreach(_capture sensor other)
    add_test(NAME velorin_io_capture_${_capture} COMMAND make_capture ${_captures}-${_capture}.pcap 1)
    set_tests_properties(velorin_io_capture_${_capture} PROPERTIES FIXTURES_SETUP velorin_io_captures)
  endforeach()

  foreach(_program io_exports_test io_threads_test)
    velorin_c_host(velorin_${_program} tests/${_program}.c)
  endforeach()
  add_test(NAME velorin_io_exports_test
    COMMAND velorin_io_exports_test ${_captures}-sensor.pcap ${_captures}-other.pcap)
  add_test(NAME velorin_io_threads_test COMMAND velorin_io_threads_test ${_captures}-sensor.pcap)
  foreach(_test velorin_io_exports_test velorin_io_threads_test)
    velorin_c_host_test(${_test} FIXTURES_REQUIRED velorin_io_captures)
  endforeach()
endif()
