# Source configuration without actors: the `source` entries of the
# configuration text and the source manager's reading of an update text. Paths
# are taken from this file's directory so that a scratch project may include
# it on its own.

set(_source_config_root ${CMAKE_CURRENT_LIST_DIR})

add_library(orvane-source-config STATIC
  ${_source_config_root}/src/source_manager/source_config.cpp)
target_include_directories(orvane-source-config
  PUBLIC ${_source_config_root}/include
  PRIVATE ${_source_config_root}/src)
# The public headers expose TOML values, so the configuration helpers are public too.
target_link_libraries(orvane-source-config PUBLIC orvane_options orvane-runtime orvane-config)

orvane_test(source_config_tests
  SOURCES
    ${_source_config_root}/tests/source_manager/source_config_read_test.cpp
    ${_source_config_root}/tests/source_manager/source_config_write_test.cpp
    ${_source_config_root}/tests/source_manager/source_manager_update_test.cpp
  DEPS orvane-source-config orvane-config-hostile-texts)

orvane_fuzz(fuzz_source_manager_update
  SOURCES ${_source_config_root}/fuzz/fuzz_source_manager_update.cpp
  DEPS orvane-source-config)
