#include "orvane/sensor/selector.hpp"

namespace orvane::sensor {

namespace {

/// Passes `record` on when it belongs to the sensor; others go without a trace.
/// (With this parameter named `handle`, clang 14 builds a selector that lets
/// other sensors' records through.)
template <class M>
Task<void> pass_on(ObserverSet<M>& observers, std::uint64_t sensor, M record) {
  if (!record || record->handle != sensor) co_return;
  co_await notify_observers(observers, std::move(record));
}

}  // namespace

Task<void> Selector::handle(packet::SharedRawPoints m, Context<Selector>&) {
  co_await pass_on(raw_points_observers_, handle_, std::move(m));
}

Task<void> Selector::handle(packet::SharedWaveform m, Context<Selector>&) {
  co_await pass_on(waveform_observers_, handle_, std::move(m));
}

Task<void> Selector::handle(packet::SharedSensorInfo m, Context<Selector>&) {
  co_await pass_on(sensor_info_observers_, handle_, std::move(m));
}

Task<void> Selector::handle(packet::SharedPanicMessage m, Context<Selector>&) {
  co_await pass_on(panic_message_observers_, handle_, std::move(m));
}

}  // namespace orvane::sensor
