# The header-only libraries for the mingw-w64 build: one include directory in
# the prefix that scripts/setup fills with links to Debian's headers. Every
# package file of this folder includes this one; the targets are made once.

if(NOT TARGET fmt::fmt-header-only)
  foreach(_target fmt::fmt-header-only spdlog::spdlog_header_only toml11::toml11 tsl::ordered_map
                  nlohmann_json::nlohmann_json)
    add_library(${_target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ORVANE_MINGW_PREFIX}/include")
  endforeach()
  set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
