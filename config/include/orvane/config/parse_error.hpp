// The error of a configuration reader: the reader's message and, when the
// text is known, where in it the reader stopped. Free of the TOML headers so
// that error types wrapping it stay cheap to include.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <orvane/runtime/error.hpp>

namespace orvane {

/// A place in a configuration text.
struct TextPosition {
  std::uint32_t line = 1;    ///< 1-based
  std::uint32_t column = 1;  ///< 1-based, counted in bytes
  std::string line_text;     ///< the whole line, without its line break
  bool operator==(const TextPosition&) const = default;
};

/// "line 3, column 8: type = \"Network\"" (no ": ..." when the line is empty).
std::string format_position(const TextPosition& position);

/// A configuration text that a reader refuses: malformed TOML, or a value of
/// the wrong type or range for a key the reader uses.
class ConfigParseError final : public Error {
 public:
  explicit ConfigParseError(std::string reason, std::optional<TextPosition> position = std::nullopt)
      : reason_(std::move(reason)), position_(std::move(position)) {}

  /// The reader's message alone, e.g. "missing field `type`".
  const std::string& reason() const noexcept { return reason_; }
  const std::optional<TextPosition>& position() const noexcept { return position_; }

  /// The reason, then " at " and the position when there is one.
  std::string message() const override;

  friend bool operator==(const ConfigParseError& a, const ConfigParseError& b) {
    return a.reason_ == b.reason_ && a.position_ == b.position_;
  }

 private:
  std::string reason_;
  std::optional<TextPosition> position_;
};

}  // namespace orvane
