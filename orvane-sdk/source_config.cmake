# Source configuration without actors: the `source` entries of the
# configuration text, the source manager's reading of an update text, and the
# TOML helpers they share. Paths are taken from this file's directory so that
# a scratch project may include it on its own.

set(_source_config_root ${CMAKE_CURRENT_LIST_DIR})

find_package(toml11 REQUIRED)
find_package(tsl-ordered-map REQUIRED)

add_library(orvane-source-config STATIC
  ${_source_config_root}/src/config/parse_error.cpp
  ${_source_config_root}/src/config/reader_limits.cpp
  ${_source_config_root}/src/config/toml.cpp
  ${_source_config_root}/src/source_manager/source_config.cpp)
target_include_directories(orvane-source-config
  PUBLIC ${_source_config_root}/include
  PRIVATE ${_source_config_root}/src)
# The public headers expose TOML values, so the TOML headers are public too.
target_link_libraries(orvane-source-config
  PUBLIC orvane_options orvane-runtime toml11::toml11 tsl::ordered_map)

orvane_test(source_config_tests
  SOURCES
    ${_source_config_root}/tests/source_manager/source_config_read_test.cpp
    ${_source_config_root}/tests/source_manager/source_config_write_test.cpp
    ${_source_config_root}/tests/source_manager/source_manager_update_test.cpp
    ${_source_config_root}/tests/source_manager/toml_reader_test.cpp
  DEPS orvane-source-config)
