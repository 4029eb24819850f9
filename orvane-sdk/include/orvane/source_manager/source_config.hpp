// The settings of one packet source as the configuration text lists them in
// its `source` array, how they are read and written, and the source
// manager's reading of an update text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <orvane/config/parse_error.hpp>
#include <orvane/config/toml.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane {

/// A source receiving UDP datagrams. The addresses are texts as written; the
/// network source checks them when it starts.
struct NetworkSourceConfig {
  std::uint16_t port = 8808;
  std::optional<std::string> ip{};               ///< local interface address
  std::optional<std::string> multicast_group{};  ///< needs `ip`
  bool auto_scan = false;                        ///< run sensor discovery too
  bool operator==(const NetworkSourceConfig&) const = default;
};

/// A source replaying a capture file.
struct FileSourceConfig {
  std::string path{};
  std::optional<std::string> label{};
  bool start_without_index = false;
  bool auto_restart = false;
  bool start_paused = false;
  std::uint32_t speed = 100;  ///< percent of real time; 0 replays without pacing
  bool operator==(const FileSourceConfig&) const = default;
};

/// One entry of the `source` array: a network or a file source, selected in
/// the text by the entry's `type` ("network" or "file").
class SourceConfig {
 public:
  using Network = NetworkSourceConfig;
  using File = FileSourceConfig;
  enum class Kind : std::uint8_t { Network, File };

  // Implicit: either settings record is a source configuration.
  SourceConfig(Network network) : value_(std::move(network)) {}
  SourceConfig(File file) : value_(std::move(file)) {}

  Kind kind() const noexcept { return value_.index() == 0 ? Kind::Network : Kind::File; }
  bool is_network() const noexcept { return kind() == Kind::Network; }
  bool is_file() const noexcept { return kind() == Kind::File; }

  /// The settings of that kind, or null for the other kind.
  const Network* network() const noexcept { return std::get_if<Network>(&value_); }
  Network* network() noexcept { return std::get_if<Network>(&value_); }
  const File* file() const noexcept { return std::get_if<File>(&value_); }
  File* file() noexcept { return std::get_if<File>(&value_); }

  const std::variant<Network, File>& value() const noexcept { return value_; }

  bool operator==(const SourceConfig&) const = default;

 private:
  std::variant<Network, File> value_;
};

/// The `type` text of a kind: "network" or "file".
std::string_view source_type_name(SourceConfig::Kind kind) noexcept;

/// Reads one element of the `source` array. It must be a table whose `type`
/// selects the kind; keys that are no field of that kind are ignored, absent
/// fields take their defaults and a file source needs `path`. The error's
/// reason is the reader's message ("missing field `type`", "unknown variant
/// `x`, expected `network` or `file`", "invalid type: ...", "invalid value:
/// ...") and its position that of the offending value, or of the entry for a
/// missing field. An entry written as an array, and a `type` that is an
/// integer, are refused as invalid types.
Result<SourceConfig, ConfigParseError> read_source_config(const config::TomlValue& entry);

/// Reads the value of `source`: an array whose entries are all read, or the
/// error of the first entry that fails (no partial list).
Result<std::vector<SourceConfig>, ConfigParseError> read_source_list(const config::TomlValue& source);

/// The written form of an entry: a table with `type` first, then the fields
/// in declaration order, without the optional fields that are absent.
config::TomlValue write_source_config(const SourceConfig& config);

/// The value of `source`: an array of the written entries, in order.
config::TomlValue write_source_list(std::span<const SourceConfig> sources);

/// What an update text says to the source manager. An absent key leaves the
/// manager's setting (or its sources) as it is; an empty list removes every
/// source.
struct SourceManagerUpdate {
  std::optional<bool> allow_no_source;
  std::optional<std::vector<SourceConfig>> source;
  bool operator==(const SourceManagerUpdate&) const = default;
};

/// Reads an update text: the `sdk` table's contents, keys at top level.
/// Only `allow_no_source` (a boolean) and `source` are read; other keys are
/// ignored. Malformed TOML, a key given twice, a value of the wrong type or
/// an entry that `read_source_config` refuses fails the whole text.
Result<SourceManagerUpdate, ConfigParseError> parse_source_manager_update(std::string_view text);

}  // namespace orvane
