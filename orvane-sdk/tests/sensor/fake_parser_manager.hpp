// The parser manager as the Sensor tests see it: one roomy channel per command
// the Sensor posts, so a test can read what was asked of it.
#pragma once

#include "../parser/parser_test_support.hpp"
#include "orvane/sensor/sensor.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane::test {

/// The parser manager as one channel per command the Sensor posts.
struct FakeParserManager {
  Channel<parser_manager::command::ListenPoints> listen_points{64};
  Channel<parser_manager::command::ListenRawPoints> listen_raw_points{64};
  Channel<parser_manager::command::UnlistenRawPoints> unlisten_raw_points{64};
  Channel<parser_manager::command::ListenWaveform> listen_waveform{64};
  Channel<parser_manager::command::ListenSensorInfo> listen_sensor_info{64};
  Channel<parser_manager::command::UnlistenSensorInfo> unlisten_sensor_info{64};
  Channel<parser_manager::command::ListenPanicMessage> listen_panic_message{64};
  Channel<parser_manager::command::Update> update{64};

  sensor::ParserManagerLink link() const {
    return sensor::ParserManagerLink{*listen_points.recipient,        *listen_raw_points.recipient,
                                     *unlisten_raw_points.recipient,  *listen_waveform.recipient,
                                     *listen_sensor_info.recipient,   *unlisten_sensor_info.recipient,
                                     *listen_panic_message.recipient, *update.recipient};
  }
};

/// What `channel` has received, once at least `count` commands have come: the
/// Sensor's commands reach the parser manager through a lane of their own, a
/// moment after the Sensor has moved on.
template <class M>
std::vector<M> arrived(Channel<M>& channel, std::size_t count) {
  std::vector<M> out;
  (void)eventually([&] {
    for (auto& m : channel.drain()) out.push_back(std::move(m));
    return out.size() >= count;
  });
  return out;
}

}  // namespace orvane::test
