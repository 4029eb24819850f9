// The messages of the parser manager: settings updates, listener and
// raw-packet registration, and a look at its sets for diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/actor/recipient.hpp"
#include "orvane/actor/signal.hpp"
#include "orvane/packet/panic.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/packet/waveform.hpp"
#include "orvane/parser_manager/parser_manager_error.hpp"
#include "orvane/source/packet.hpp"

namespace orvane {

/// The actor ids in each of the parser manager's sets, for diagnostics and
/// tests, and a stop recipient of every parser it started.
struct ParserMembership {
  std::vector<std::uint64_t> packet_listeners;
  std::vector<std::uint64_t> update_parsers;
  std::vector<std::uint64_t> points_parsers;
  std::vector<std::uint64_t> raw_points_parsers;
  std::vector<std::uint64_t> waveform_parsers;
  std::vector<std::uint64_t> sensor_info_parsers;
  std::vector<std::uint64_t> panic_message_parsers;
  std::vector<std::uint64_t> points_listeners;
  std::vector<std::uint64_t> raw_points_listeners;
  std::vector<std::uint64_t> waveform_listeners;
  std::vector<std::uint64_t> sensor_info_listeners;
  std::vector<std::uint64_t> panic_message_listeners;
  std::vector<Recipient<Signal>> parsers;
};

namespace parser_manager::command {

using Reply = Result<void, ParserManagerError>;

/// A configuration text; its `parser` table's per-parser tables go on to the
/// parsers that take per-sensor settings.
struct Update {
  std::string text;
  using Reply = command::Reply;
};

// The listen and unlisten commands are answered once the registration or
// withdrawal is on its way to every parser that produces the records: a parser
// whose mailbox is full gets it after what it already holds, not before the reply.
struct ListenPoints {
  Recipient<packet::SharedPoints> recipient;
  using Reply = command::Reply;
};
struct ListenRawPoints {
  Recipient<packet::SharedRawPoints> recipient;
  using Reply = command::Reply;
};
struct UnlistenRawPoints {
  Recipient<packet::SharedRawPoints> recipient;
  using Reply = command::Reply;
};
struct ListenWaveform {
  Recipient<packet::SharedWaveform> recipient;
  using Reply = command::Reply;
};
struct ListenSensorInfo {
  Recipient<packet::SharedSensorInfo> recipient;
  using Reply = command::Reply;
};
struct UnlistenSensorInfo {
  Recipient<packet::SharedSensorInfo> recipient;
  using Reply = command::Reply;
};
struct ListenPanicMessage {
  Recipient<packet::SharedPanicMessage> recipient;
  using Reply = command::Reply;
};
/// A raw-packet listener: subscribed to every source, now and later.
struct RegisterParser {
  Recipient<Packet> recipient;
  using Reply = command::Reply;
};

/// The manager's sets as they are now; handled synchronously.
struct GetMembership {
  using Reply = ParserMembership;
};

}  // namespace parser_manager::command
}  // namespace orvane
