// Source-manager update texts, as the host sends them: every text is read or
// refused, never more; the sources of a text that is read are written back
// and must read as the same sources.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <orvane/config/toml.hpp>
#include <orvane/source_manager/source_config.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto update = orvane::parse_source_manager_update(text);
  if (!update) {
    (void)update.error().message();
    return 0;
  }
  if (update->source) {
    orvane::config::TomlTable top;
    top.insert({"source", orvane::write_source_list(*update->source)});
    const std::string written = orvane::config::format_toml_text(top);
    const auto again = orvane::parse_source_manager_update(written);
    if (!again) throw std::logic_error("written sources do not read back: " + again.error().message());
    if (again->source != update->source) throw std::logic_error("written sources read back differently");
  }
  return 0;
}
