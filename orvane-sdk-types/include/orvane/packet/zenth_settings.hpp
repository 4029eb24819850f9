// Per-sensor settings of the two parsers that decode Zenth-family packets
// (STDV Zenth layouts and HRAD/HLZ4), read from a TOML text and merged per
// sensor handle; the entry of handle 0 serves sensors without their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <orvane/runtime/error.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

namespace zenth {

/// Which return the v4 layout reports.
enum class ReturnMode : std::uint8_t { First = 0, Second = 1, Both = 2 };

/// Which intensity the v7 layout reports, and how many raw points per channel.
enum class IntensityMode : std::uint8_t { Tof = 0, Ambient = 1, AmbientX3 = 2 };

/// Accepted spellings (exact and case-sensitive); nothing for any other text.
std::optional<ReturnMode> return_mode_from_text(std::string_view text) noexcept;
std::optional<IntensityMode> intensity_mode_from_text(std::string_view text) noexcept;

/// One sensor's settings as they stand in a text: `handle` and whichever
/// keys were present. A `ghost_threshold` of 0 here means "unset it".
struct ParseHelperInner {
  std::uint64_t handle = 0;
  std::optional<std::vector<std::uint16_t>> rx_to_tx_map;
  std::optional<std::uint32_t> ghost_threshold;
  std::optional<ReturnMode> return_mode;
  std::optional<IntensityMode> intensity_mode;
};

/// A settings text the reader refuses; the stored settings stay unchanged.
class SettingsError final : public Error {
 public:
  explicit SettingsError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

/// Reads the settings table of a text: the top-level table `zenth`, or
/// `alias` in its place. Keys the parser does not know are ignored, and
/// `return_mode` is read only when `reads_return_mode`. Gives nothing when
/// the text has neither table. Handles are any TOML integer, taken as the
/// bits of an unsigned 64-bit value, so handles of 2^63 and more are written
/// as their two's-complement negative value.
Result<std::optional<ParseHelperInner>, SettingsError> read_settings_text(std::string_view text,
                                                                          std::string_view alias,
                                                                          bool reads_return_mode);

/// The per-sensor settings of one parser, keyed by sensor handle.
template <class Config>
class SettingsTable {
 public:
  /// The sensor's own entry, else the entry of handle 0, else null.
  const Config* lookup(std::uint64_t handle) const {
    if (entries_.empty()) return nullptr;
    auto it = entries_.find(handle);
    if (it == entries_.end() && handle != 0) it = entries_.find(0);
    return it == entries_.end() ? nullptr : &it->second;
  }

  /// Merges one sensor's settings: present keys replace stored ones, absent
  /// keys keep theirs, a threshold of 0 unsets the threshold.
  void apply(const ParseHelperInner& in) {
    Config& c = entries_[in.handle];
    if (in.rx_to_tx_map) c.rx_to_tx_map = *in.rx_to_tx_map;
    if (in.ghost_threshold) {
      c.ghost_threshold = *in.ghost_threshold == 0 ? std::nullopt : in.ghost_threshold;
    }
    if constexpr (Config::READS_RETURN_MODE) {
      if (in.return_mode) c.return_mode = in.return_mode;
    }
    if (in.intensity_mode) c.intensity_mode = in.intensity_mode;
  }

  /// Reads a settings text and merges it. A text without the settings table
  /// changes nothing; a refused text changes nothing and gives the reason.
  Result<void, SettingsError> update(std::string_view text) {
    auto read = read_settings_text(text, Config::ALIAS, Config::READS_RETURN_MODE);
    if (!read) return err(std::move(read).error());
    if (read.value()) apply(*read.value());
    return {};
  }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::uint64_t, Config> entries_;
};

}  // namespace zenth

namespace stdv {
using zenth::IntensityMode;
using zenth::ReturnMode;

/// One sensor's settings in the STDV parser; every field may be unset.
struct Config {
  static constexpr std::string_view ALIAS = "stdv";
  static constexpr bool READS_RETURN_MODE = true;

  std::optional<std::vector<std::uint16_t>> rx_to_tx_map;
  std::optional<std::uint32_t> ghost_threshold;  ///< never 0 once stored
  std::optional<ReturnMode> return_mode;
  std::optional<IntensityMode> intensity_mode;
};

using SettingsTable = zenth::SettingsTable<Config>;
}  // namespace stdv

namespace hrad {
using zenth::IntensityMode;

/// One sensor's settings in the HRAD parser; `ghost_threshold` is kept but
/// no HRAD decoding step reads it.
struct Config {
  static constexpr std::string_view ALIAS = "hrad";
  static constexpr bool READS_RETURN_MODE = false;

  std::optional<std::vector<std::uint16_t>> rx_to_tx_map;
  std::optional<std::uint32_t> ghost_threshold;
  std::optional<IntensityMode> intensity_mode;
};

using SettingsTable = zenth::SettingsTable<Config>;
}  // namespace hrad

}  // namespace orvane::packet
