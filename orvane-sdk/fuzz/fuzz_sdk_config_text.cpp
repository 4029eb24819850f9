// Whole configuration texts, as the Sdk reads them: every text is read into
// its `sdk` table or refused, never more; a table that is read writes back as
// text that reads as the same table; a text that reads as the typed record
// serializes to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <orvane/config/config_text.hpp>
#include <orvane/sdk/sdk_config.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = orvane::parse_config_toml(text);
  if (!table) {
    (void)table.error().message();
    return 0;
  }
  // The managers are given the table as text: it must read back as the same keys.
  const std::string stored = orvane::write_sdk_table(*table);
  const auto again = orvane::config::parse_toml_text(stored);
  if (!again) throw std::logic_error("the stored table does not read back: " + again.error().message());
  if (orvane::write_sdk_table(again->as_table()) != stored) {
    throw std::logic_error("the stored table reads back differently");
  }

  const auto typed = orvane::parse_sdk_config(text);
  if (!typed) return 0;
  const std::string written = orvane::serialize_config(*typed);
  const auto read = orvane::parse_sdk_config(written);
  if (!read) throw std::logic_error("a serialized record does not read back: " + read.error().message());
  if (orvane::serialize_config(*read) != written) throw std::logic_error("a serialized record reads back differently");
  return 0;
}
