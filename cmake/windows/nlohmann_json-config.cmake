# nlohmann_json for the mingw-w64 build (header-only, from Debian).
include(${CMAKE_CURRENT_LIST_DIR}/header-only-packages.cmake)
