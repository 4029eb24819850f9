// The discovery scan over the current runtime's io_context. A receive is
// bridged to the task like the runtime's timers: the handler records the
// outcome in state it keeps alive and wakes the task; only the runtime resumes
// the task's frames.
#include <orvane/sensor_config/sensor_scan/scan.hpp>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include <orvane/runtime/runtime.hpp>
#include <orvane/runtime/time.hpp>

#include "platform/network.hpp"
#include "sensor_scan/log.hpp"

namespace orvane::sensor_config::sensor_scan {

namespace {

asio::ip::address_v4 to_asio(const Ipv4Addr& a) { return asio::ip::address_v4(a.octets); }

struct DiscoverySocket {
  explicit DiscoverySocket(asio::io_context& ioc) : socket(ioc) {}
  asio::ip::udp::socket socket;
  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  asio::ip::udp::endpoint sender;
  std::error_code error;
  std::size_t received = 0;
};

/// `co_await ReceiveOp(s)`: one datagram into `s->buffer`; yields the error.
class ReceiveOp {
 public:
  explicit ReceiveOp(std::shared_ptr<DiscoverySocket> s) : s_(std::move(s)) {}
  ReceiveOp(const ReceiveOp&) = delete;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The handler holds the state: a task destroyed before it runs (time-out)
    // leaves it nothing dangling, and its late wake is ignored.
    s_->socket.async_receive_from(asio::buffer(s_->buffer), s_->sender,
                                  [s = s_, waker = current_waker(h)](const std::error_code& ec, std::size_t n) {
                                    s->error = ec;
                                    s->received = n;
                                    waker.wake();
                                  });
  }
  std::error_code await_resume() const noexcept { return s_->error; }

 private:
  std::shared_ptr<DiscoverySocket> s_;
};

/// Closes the socket when the task ends or is destroyed, which cancels a
/// pending receive.
struct CloseOnExit {
  DiscoverySocket& s;
  ~CloseOnExit() {
    std::error_code ignored;
    s.socket.close(ignored);
  }
};

std::string describe(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds::zero()) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d % milliseconds(1) == nanoseconds::zero()) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  return std::to_string(d.count()) + "ns";
}

Task<JoinResult<SensorScanError>> outcome_of(JoinHandle<SensorScanError> handle) { co_return co_await handle; }

/// One interface: `scan_interface` as a task of its own, in the caller's span,
/// bounded by the time-out. This task keeps its own copy of the sender until
/// it has logged how the interface ended, so the channel never ends before.
Task<void> discover(Ipv4Addr address, InfoChannel::Sender sender, ScanSettings settings, log::SpanRef span) {
  const std::string prefix = scan_prefix(address);
  ORVANE_DEBUG(kLogTarget, prefix);
  auto work = spawn(scan_interface(address, sender, settings), span);
  struct AbortOnExit {
    JoinHandle<SensorScanError>& h;
    ~AbortOnExit() { h.abort(); }
  } guard{work};

  auto outcome = co_await timeout(settings.time_out, outcome_of(work));
  if (!outcome.ok()) {
    ORVANE_DEBUG(kLogTarget, prefix + ": stopped after " + describe(settings.time_out));
    co_return;
  }
  auto& joined = outcome.value();
  if (joined.ok()) {
    ORVANE_DEBUG(kLogTarget, prefix + ": error: " + joined.value().message());
  } else if (joined.error().is_panic()) {
    ORVANE_DEBUG(kLogTarget, prefix + ": error: " + joined.error().panic_message().value_or("task panicked"));
  }
}

}  // namespace

Task<SensorScanError> scan_interface(Ipv4Addr address, InfoChannel::Sender sender, ScanSettings settings) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("scan_interface runs outside of a runtime");
  const std::string prefix = scan_prefix(address);

  auto state = std::make_shared<DiscoverySocket>(rt->io_context());
  platform::NativeSocket native{};
  if (auto ec = platform::open_discovery_socket(address, native)) co_return SensorScanError::io(ec);
  std::error_code ec;
  state->socket.assign(asio::ip::udp::v4(), native, ec);
  if (ec) {
    platform::close_native_socket(native);
    co_return SensorScanError::io(ec);
  }
  CloseOnExit closer{*state};
  // Sends fail at once instead of waiting for room.
  state->socket.non_blocking(true, ec);
  if (ec) co_return SensorScanError::io(ec);

  const auto group = to_asio(settings.group);
  state->socket.send_to(asio::buffer(BasicSensorInfo::cmi()), asio::ip::udp::endpoint(group, settings.cmi_port), 0,
                        ec);
  if (ec) co_return SensorScanError::io(ec);
  co_await sleep(settings.request_spacing);
  state->socket.send_to(asio::buffer(BasicSensorInfo::cmd()), asio::ip::udp::endpoint(group, settings.cmd_port), 0,
                        ec);
  if (ec) co_return SensorScanError::io(ec);

  std::vector<Ipv4Addr> answered;
  for (int i = 0; i < kMaxResponses; ++i) {
    if (auto error = co_await ReceiveOp(state)) co_return SensorScanError::io(error);
    const auto from = state->sender.address();
    if (!from.is_v4()) {
      ORVANE_DEBUG(kLogTarget, prefix + ": error: orvane sensors only support IPv4");
      continue;
    }
    const Ipv4Addr sender_ip(from.to_v4().to_bytes());
    if (std::find(answered.begin(), answered.end(), sender_ip) != answered.end()) {
      ORVANE_DEBUG(kLogTarget, prefix + ": warn: already received a response from " + sender_ip.to_string());
      continue;
    }
    // Only the bytes of this datagram: the buffer still holds earlier replies.
    const std::span<const std::uint8_t> datagram(state->buffer.data(), std::min(state->received, kReceiveBufferSize));
    auto info = decode_reply(datagram, address, sender_ip);
    if (!info) continue;
    auto sent = co_await sender.send(*info);
    if (!sent.ok()) co_return SensorScanError::send_message(std::move(sent).error().value);
    ORVANE_DEBUG(kLogTarget, prefix + ": found sensor with serial number " + std::to_string(info->serial_number));
    answered.push_back(sender_ip);
  }
  co_return SensorScanError::too_many_responses();
}

void SensorScan::scan(InfoChannel::Sender sender) const {
  // The tasks hold the only copies once this returns.
  const InfoChannel::Sender own = std::move(sender);
  if (Runtime::current() == nullptr) throw std::logic_error("SensorScan::scan called outside of a runtime");
  const auto span = log::current_span();
  for (const auto& entry : interfaces_) {
    (void)spawn(discover(entry.first, own, settings_, span), span);
  }
}

SensorScanBuilder& SensorScanBuilder::with_ip_addresses(std::span<const Ipv4Addr> addresses) {
  interfaces.clear();
  for (const auto& a : addresses) interfaces.try_emplace(a);
  return *this;
}

std::uint16_t SensorScanBuilder::exclusion_mask() const noexcept {
  using namespace interface_flags;
  std::uint16_t mask = 0x7F;
  if (include_vm_adapters) mask &= static_cast<std::uint16_t>(~VM_ADAPTER);
  if (include_container_bridges) mask &= static_cast<std::uint16_t>(~CONTAINER_BRIDGE);
  if (include_gateway_interfaces) mask &= static_cast<std::uint16_t>(~HAS_GATEWAY);
  if (include_loopback) mask &= static_cast<std::uint16_t>(~LOOPBACK);
  return mask;
}

SensorScan SensorScanBuilder::build() const {
  if (!interfaces.empty()) return SensorScan(interfaces, settings);
  return build_from(platform::enumerate_interfaces());
}

SensorScan SensorScanBuilder::build_from(const std::vector<InterfaceDescription>& enumerated) const {
  if (!interfaces.empty()) return SensorScan(interfaces, settings);
  const std::uint16_t mask = exclusion_mask();
  InterfaceMap selected;
  for (const auto& iface : enumerated) {
    // NO_IPV4 is always in the mask, so a kept interface has a first address.
    if ((get_interface_flags(iface) & mask) != 0) continue;
    selected.insert_or_assign(iface.ipv4.front(), iface);
  }
  return SensorScan(std::move(selected), settings);
}

}  // namespace orvane::sensor_config::sensor_scan
