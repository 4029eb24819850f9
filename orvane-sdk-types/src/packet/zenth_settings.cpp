// The only translation unit of the component that includes the TOML reader.
#include <orvane/packet/zenth_settings.hpp>

#include <limits>
#include <sstream>

#include <toml.hpp>
#include <tsl/ordered_map.h>

namespace orvane::packet::zenth {

namespace {

using Value = toml::basic_value<toml::discard_comments, tsl::ordered_map>;

SettingsError refuse(std::string_view table, std::string_view what) {
  return SettingsError("invalid parser settings in table `" + std::string(table) + "`: " + std::string(what));
}

// The TOML reader clamps integer literals outside the signed 64-bit range to
// its limits without a word. A value at a limit is therefore checked against
// its own literal, so an oversized handle is refused instead of being taken
// as another sensor's.
bool literal_is_exact(const Value& v) {
  const std::int64_t got = v.as_integer();
  if (got != std::numeric_limits<std::int64_t>::max() && got != std::numeric_limits<std::int64_t>::min()) {
    return true;
  }
  const toml::source_location loc = v.location();
  const std::string& line = loc.line_str();
  if (loc.column() == 0 || loc.column() - 1 + loc.region() > line.size()) return false;
  std::string_view text(line.data() + loc.column() - 1, loc.region());

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  for (char ch : text) {
    if (ch == '_') continue;
    unsigned digit = 0;
    if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
    else return false;
    if (digit >= base) return false;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  return magnitude <= limit;
}

// Reads an integer key into [lo, hi]; the caller has checked it is present.
Result<std::int64_t, SettingsError> read_integer(const Value& v, std::string_view table, std::string_view key,
                                                 std::int64_t lo, std::int64_t hi) {
  if (!v.is_integer()) return err(refuse(table, "`" + std::string(key) + "` must be an integer"));
  const std::int64_t x = v.as_integer();
  if (x < lo || x > hi || !literal_is_exact(v)) {
    return err(refuse(table, "`" + std::string(key) + "` is out of range " + std::to_string(lo) + ".." +
                                 std::to_string(hi)));
  }
  return x;
}

Result<ParseHelperInner, SettingsError> read_table(const Value& table_value, std::string_view table,
                                                   bool reads_return_mode) {
  if (!table_value.is_table()) return err(refuse(table, "the settings must be a table"));
  const auto& t = table_value.as_table();
  ParseHelperInner out;

  auto handle = t.find("handle");
  if (handle == t.end()) return err(refuse(table, "`handle` is missing"));
  {
    auto h = read_integer(handle->second, table, "handle", std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
    if (!h) return err(std::move(h).error());
    // Handles of 2^63 and more are written as negative integers.
    out.handle = static_cast<std::uint64_t>(h.value());
  }

  if (auto it = t.find("rx_to_tx_map"); it != t.end()) {
    if (!it->second.is_array()) return err(refuse(table, "`rx_to_tx_map` must be an array of integers"));
    const auto& array = it->second.as_array();
    std::vector<std::uint16_t> map;
    map.reserve(array.size());
    for (const Value& entry : array) {
      auto x = read_integer(entry, table, "rx_to_tx_map", 0, 65535);
      if (!x) return err(std::move(x).error());
      map.push_back(static_cast<std::uint16_t>(x.value()));
    }
    out.rx_to_tx_map = std::move(map);
  }

  if (auto it = t.find("ghost_threshold"); it != t.end()) {
    auto x = read_integer(it->second, table, "ghost_threshold", 0, std::numeric_limits<std::uint32_t>::max());
    if (!x) return err(std::move(x).error());
    out.ghost_threshold = static_cast<std::uint32_t>(x.value());
  }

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

// A TOML document must be valid UTF-8. Checking it before the TOML reader
// sees it matters: toml11 3.7 reads out of bounds while reporting invalid
// UTF-8 inside a string (it rewinds one buffer with an iterator of another).
// The byte ranges are those of RFC 3629, the rules toml11 itself applies.
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto tail = [&](const unsigned char* at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return at < end && *at >= lo && *at <= hi;
  };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      p += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!tail(p + 1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (!tail(p + 1, lo, hi) || !tail(p + 2)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!tail(p + 1, lo, hi) || !tail(p + 2) || !tail(p + 3)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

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

Result<std::optional<ParseHelperInner>, SettingsError> read_settings_text(std::string_view text,
                                                                          std::string_view alias,
                                                                          bool reads_return_mode) {
  if (!is_valid_utf8(text)) return err(SettingsError("invalid parser settings text: not valid UTF-8"));
  Value document;
  try {
    std::istringstream in{std::string(text)};
    document = toml::parse<toml::discard_comments, tsl::ordered_map>(in, "parser settings");
  } catch (const std::exception& e) {
    return err(SettingsError("invalid parser settings text: " + std::string(e.what())));
  }
  if (!document.is_table()) return std::optional<ParseHelperInner>{};
  const auto& top = document.as_table();
  const auto main = top.find("zenth");
  const auto other = top.find(std::string(alias));
  if (main != top.end() && other != top.end()) {
    return err(SettingsError("invalid parser settings text: both `zenth` and `" + std::string(alias) +
                             "` are present"));
  }
  if (main == top.end() && other == top.end()) return std::optional<ParseHelperInner>{};
  const auto& entry = main != top.end() ? *main : *other;
  auto inner = read_table(entry.second, entry.first, reads_return_mode);
  if (!inner) return err(std::move(inner).error());
  return std::optional<ParseHelperInner>(std::move(inner).value());
}

}  // namespace orvane::packet::zenth
