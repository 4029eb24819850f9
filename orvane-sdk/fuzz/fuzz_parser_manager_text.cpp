// Parser-manager update texts along the path they take: the `parser` table
// is read, its per-parser tables are written as a text, and that text goes to
// the STDV and HRAD parsers' settings. Every text is read or refused, never
// more, and a written text must read again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <orvane/config/config_text.hpp>
#include <orvane/packet/zenth_settings.hpp>
#include <orvane/parser_manager/parser_manager_config.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto section = orvane::read_parser_section(text);
  if (!section) {
    (void)section.error().message();
    return 0;
  }
  if (!*section || !(*section)->parser_tables) return 0;
  const std::string written = orvane::write_parser_tables(*(*section)->parser_tables);
  const auto again = orvane::config::parse_toml_text(written);
  if (!again) throw std::logic_error("written parser tables do not read back: " + again.error().message());
  orvane::packet::stdv::SettingsTable stdv;
  orvane::packet::hrad::SettingsTable hrad;
  (void)stdv.update(written);
  (void)hrad.update(written);
  return 0;
}
