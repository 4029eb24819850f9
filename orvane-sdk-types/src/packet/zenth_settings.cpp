// The only translation unit of the component that reads TOML, through the
// shared entry point for configuration texts.
#include <orvane/packet/zenth_settings.hpp>

#include <limits>

#include <orvane/config/config_text.hpp>
#include <orvane/config/toml.hpp>

namespace orvane::packet::zenth {

namespace {

using Value = config::TomlValue;

SettingsError refuse(std::string_view table, std::string_view what) {
  return SettingsError("invalid parser settings in table `" + std::string(table) + "`: " + std::string(what));
}

// Reads an integer key into [lo, hi]; the caller has checked it is present.
Result<std::int64_t, SettingsError> read_integer(const Value& v, std::string_view table, std::string_view key,
                                                 std::int64_t lo, std::int64_t hi) {
  if (!v.is_integer()) return err(refuse(table, "`" + std::string(key) + "` must be an integer"));
  // The entry point refuses literals outside the signed 64-bit range; a
  // clamped value must still never pass as another sensor's handle.
  const std::optional<std::int64_t> x = config::exact_integer(v);
  // An empty result of the exact conversion is reported as out of range too. Both bounds are
  // inclusive: for 0..65535, 65535 passes and 65536 does not.
  if (!x || *x < lo || *x > hi) {
    return err(refuse(table, "`" + std::string(key) + "` is out of range " + std::to_string(lo) + ".." +
                                 std::to_string(hi)));
  }
  return *x;
}

// Only `handle` is required; an absent optional key leaves its field as constructed. The first
// fault ends the read and drops the partly filled result. Keys not looked up here are passed over
// without an error.
Result<ParseHelperInner, SettingsError> read_table(const Value& table_value, std::string_view table,
                                                   bool reads_return_mode) {
  if (!table_value.is_table()) return err(refuse(table, "the settings must be a table"));
  const auto& t = table_value.as_table();
  ParseHelperInner out;

  auto handle = t.find("handle");
  if (handle == t.end()) return err(refuse(table, "`handle` is missing"));
  {
    // The bounds span the whole signed type, so the range test itself refuses no exact integer.
    // The cast below then wraps: -1 becomes 2^64 - 1.
    auto h = read_integer(handle->second, table, "handle", std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
    if (!h) return err(std::move(h).error());
    // Handles of 2^63 and more are written as negative integers.
    out.handle = static_cast<std::uint64_t>(h.value());
  }

  // An empty array still sets the field, to an empty map, so it stays distinct from a missing key.
  if (auto it = t.find("rx_to_tx_map"); it != t.end()) {
    if (!it->second.is_array()) return err(refuse(table, "`rx_to_tx_map` must be an array of integers"));
    const auto& array = it->second.as_array();
    std::vector<std::uint16_t> map;
    map.reserve(array.size());
    for (const Value& entry : array) {
      // The limit is that of the 16-bit element, not the number of transmitters. The version 4
      // parser gives entries of 40 and more the first transmitter.
      auto x = read_integer(entry, table, "rx_to_tx_map", 0, 65535);
      if (!x) return err(std::move(x).error());
      map.push_back(static_cast<std::uint16_t>(x.value()));
    }
    out.rx_to_tx_map = std::move(map);
  }

  if (auto it = t.find("ghost_threshold"); it != t.end()) {
    // A threshold of 0 is accepted; the version 4 parser runs no ghost test for it.
    auto x = read_integer(it->second, table, "ghost_threshold", 0, std::numeric_limits<std::uint32_t>::max());
    if (!x) return err(std::move(x).error());
    out.ghost_threshold = static_cast<std::uint32_t>(x.value());
  }

  // When the caller reads no return mode, the key is skipped unseen, so even a wrong type or an
  // unknown name there raises no error.
  if (reads_return_mode) {
    if (auto it = t.find("return_mode"); it != t.end()) {
      if (!it->second.is_string()) return err(refuse(table, "`return_mode` must be a string"));
      out.return_mode = return_mode_from_text(it->second.as_string().str);
      if (!out.return_mode) return err(refuse(table, "unknown `return_mode` \"" + it->second.as_string().str + "\""));
    }
  }

  if (auto it = t.find("intensity_mode"); it != t.end()) {
    if (!it->second.is_string()) return err(refuse(table, "`intensity_mode` must be a string"));
    out.intensity_mode = intensity_mode_from_text(it->second.as_string().str);
    if (!out.intensity_mode) {
      return err(refuse(table, "unknown `intensity_mode` \"" + it->second.as_string().str + "\""));
    }
  }
  return out;
}

}  // namespace

// Matching is exact and case-sensitive: "First" and "first" are accepted, while "FIRST" gives an
// empty result, which read_table turns into an error.
std::optional<ReturnMode> return_mode_from_text(std::string_view s) noexcept {
  if (s == "First" || s == "first" || s == "first_return") return ReturnMode::First;
  if (s == "Second" || s == "second" || s == "second_return") return ReturnMode::Second;
  if (s == "Both" || s == "both" || s == "both_returns") return ReturnMode::Both;
  return std::nullopt;
}

std::optional<IntensityMode> intensity_mode_from_text(std::string_view s) noexcept {
  if (s == "Tof" || s == "time_of_flight" || s == "tof") return IntensityMode::Tof;
  if (s == "Ambient" || s == "ambient") return IntensityMode::Ambient;
  if (s == "AmbientX3" || s == "ambient_x3" || s == "ambientx3") return IntensityMode::AmbientX3;
  return std::nullopt;
}

// There are three outcomes: an error for a text that does not parse or holds a faulty table, an
// empty optional when neither key is present, and otherwise the settings.
Result<std::optional<ParseHelperInner>, SettingsError> read_settings_text(std::string_view text,
                                                                          std::string_view alias,
                                                                          bool reads_return_mode) {
  auto parsed = config::parse_toml_text(text);
  if (!parsed) return err(SettingsError("invalid parser settings text: " + parsed.error().message()));
  const Value& document = parsed.value();
  if (!document.is_table()) return std::optional<ParseHelperInner>{};
  const auto& top = document.as_table();
  const auto main = top.find("zenth");
  // `alias` must differ from `zenth`: otherwise both lookups find the same entry and the text is
  // refused as naming both.
  const auto other = top.find(std::string(alias));
  if (main != top.end() && other != top.end()) {
    return err(SettingsError("invalid parser settings text: both `zenth` and `" + std::string(alias) +
                             "` are present"));
  }
  if (main == top.end() && other == top.end()) return std::optional<ParseHelperInner>{};
  // Exactly one lookup has succeeded here. The reference points into `parsed`, which must outlive
  // the read below, and `entry.first` makes error texts name the key as the user wrote it.
  const auto& entry = main != top.end() ? *main : *other;
  auto inner = read_table(entry.second, entry.first, reads_return_mode);
  if (!inner) return err(std::move(inner).error());
  return std::optional<ParseHelperInner>(std::move(inner).value());
}

}  // namespace orvane::packet::zenth
