# The configuration text of the whole library without actors: reading a text
# into the `sdk` table, and the typed record the C interface writes. The
# `parser` table is read by the parser manager's own reader, built here.

set(_sdk_config_root ${CMAKE_CURRENT_LIST_DIR})

add_library(orvane-sdk-config STATIC
  ${_sdk_config_root}/src/sdk/sdk_config.cpp
  ${_sdk_config_root}/src/parser_manager/parser_manager_config.cpp)
target_include_directories(orvane-sdk-config
  PUBLIC ${_sdk_config_root}/include
  PRIVATE ${_sdk_config_root}/src)
target_link_libraries(orvane-sdk-config PUBLIC orvane_options orvane-source-config)

orvane_test(sdk_config_tests
  SOURCES ${_sdk_config_root}/tests/sdk/sdk_config_test.cpp
  DEPS orvane-sdk-config orvane-config-hostile-texts)

orvane_fuzz(fuzz_sdk_config_text
  SOURCES ${_sdk_config_root}/fuzz/fuzz_sdk_config_text.cpp
  DEPS orvane-sdk-config)
