// Settings texts into both parsers' tables: a refused text must leave the
// stored settings as they were.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <orvane/packet/zenth_settings.hpp>

using namespace orvane::packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  stdv::SettingsTable stdv_table;
  hrad::SettingsTable hrad_table;
  (void)stdv_table.update("[zenth]\nhandle = 0\nreturn_mode = \"second\"\n");
  if (!stdv_table.update(text).ok()) {
    if (stdv_table.size() != 1 || stdv_table.lookup(0)->return_mode != zenth::ReturnMode::Second ||
        stdv_table.lookup(0)->intensity_mode.has_value()) {
      throw std::logic_error("a refused text changed the settings");
    }
  }
  (void)hrad_table.update(text);
  return 0;
}
