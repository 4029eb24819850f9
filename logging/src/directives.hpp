// A parsed filter text: a default level plus per-target levels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/logging/level.hpp"

namespace orvane::log::detail {

/// Levels as numbers: 0 admits nothing, 5 admits everything up to Trace.
inline constexpr std::uint8_t kOff = 0;
inline constexpr std::uint8_t kInfo = static_cast<std::uint8_t>(Level::Info);

class Directives {
 public:
  static Directives parse(std::string_view text);
  /// The first malformed directive of `text` as an error text, or nothing.
  static std::optional<std::string> check(std::string_view text);

  bool admits(Level level, std::string_view target) const noexcept;
  /// The most verbose level admitted for any target.
  std::uint8_t max_level() const noexcept;

 private:
  struct Rule {
    std::string target;
    std::uint8_t level;
  };

  std::uint8_t default_level_ = kInfo;
  std::vector<Rule> rules_;  // longest target first, so the first match wins
};

}  // namespace orvane::log::detail
