# The input/output half of the C interface: source control, listener
# callbacks with the boundary records, and the sensor-information queries.

add_library(velorin-io STATIC src/io/listener_registry.cpp src/io/source_entries.cpp)
target_include_directories(velorin-io PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(velorin-io PUBLIC orvane_options orvane-sdk)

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
