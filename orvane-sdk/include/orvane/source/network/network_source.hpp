// NetworkSource: the actor that turns the UDP datagrams of one configured
// address into Packets and hands them to its subscribers. It runs in its own
// context, whose loop serves the mailbox first and the socket second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "orvane/actor/actor.hpp"
#include "orvane/source/broadcaster.hpp"
#include "orvane/source/network/network_handler.hpp"
#include "orvane/source/packet.hpp"
#include "orvane/source/source_commands.hpp"
#include "orvane/source_manager/source_config.hpp"

namespace orvane {

/// How a network source receives: port only, a unicast address, or a
/// multicast group joined on an interface address.
struct NetworkMode {
  enum class Kind { Port, Unicast, Multicast };
  Kind kind = Kind::Port;
  std::uint16_t port = 8808;
  /// The unicast address, or the interface address of a multicast source.
  std::uint32_t address = 0;
  std::uint32_t group = 0;

  /// The configured local address (0 for port only).
  std::uint32_t local_ip() const noexcept { return kind == Kind::Port ? 0 : address; }
};

class NetworkSourceContext;

/// The datagrams a network source lost, told in a WARN line at most once per
/// kInterval: a loss is never silent, and a source that keeps losing does not
/// flood the log.
class DatagramLossLog {
 public:
  static constexpr std::chrono::seconds kInterval{1};
  using Clock = std::chrono::steady_clock;

  explicit DatagramLossLog(std::string source_id) : source_id_(std::move(source_id)) {}
  /// Adds `lost` at `now`; the line to log, when one is due.
  std::optional<std::string> note(std::uint64_t lost, Clock::time_point now);
  /// The line for what is still untold (at the source's end), if any.
  std::optional<std::string> flush();
  std::uint64_t total() const noexcept { return total_; }
  /// Lost but not told yet.
  bool untold() const noexcept { return untold_ != 0; }

 private:
  std::string line();
  std::string source_id_;
  std::uint64_t untold_ = 0;
  std::uint64_t total_ = 0;
  std::optional<Clock::time_point> last_told_;
};

/// The discovery child's seam: how the source triggers it, forwards listeners
/// to it and stops it.
struct ScannerLink {
  Recipient<CronTick> tick;
  Recipient<Observer<BasicSensorInfo>> observers;
  Recipient<Signal> signal;
  JoinHandle<void> task;
};

class NetworkSource : public Actor<NetworkSource> {
 public:
  using Error = NetworkSourceError;
  using ContextType = NetworkSourceContext;
  /// Loop passes after which the receive loop lets other tasks run.
  static constexpr int kPassesBeforeYield = 64;
  /// The broadcaster's queue. A forwarding task hands a subscriber everything
  /// queued for it in one post, so the queue sets how many packets one wake-up
  /// of a parser carries: a read step of a stream brings tens of datagrams at
  /// once, which a queue of 8 split into a hand-over between the two threads
  /// every few packets. (A file source's queue follows its pacing: replayed
  /// unpaced, its frames came out slower with a deeper queue.)
  static constexpr std::size_t kQueuedPackets = 64;

  /// Checks the addresses of the entry; opens nothing.
  static Result<NetworkSource, NetworkSourceError> make(const NetworkSourceConfig& config);

  NetworkSource(NetworkSource&&) noexcept = default;
  NetworkSource& operator=(NetworkSource&&) noexcept = default;
  /// A source that ends without its stop sequence (a panic) takes its scanner along.
  ~NetworkSource();

  const NetworkMode& mode() const noexcept { return mode_; }
  bool auto_scan() const noexcept { return auto_scan_; }

  /// Creates the idle discovery child on the current runtime; never fails.
  Result<void, Error> pre_start(NetworkSourceContext& ctx);
  Task<Result<void, Error>> post_start(NetworkSourceContext& ctx);
  Task<Result<void, Error>> post_stop(NetworkSourceContext& ctx);
  /// Opens the socket of the source's mode and logs where it listens.
  Result<NetworkHandler, Error> create_network_handler(NetworkSourceContext& ctx);

  // Packet subscriptions go to the broadcaster.
  Task<void> register_observer(Recipient<Packet> recipient);
  Task<void> unregister_observer(Recipient<Packet> recipient);

  Task<Result<void, SourceError>> handle(source::command::ListenBasicSensorInfo m, NetworkSourceContext& ctx);
  Task<Result<void, SourceError>> handle(source::command::UnlistenBasicSensorInfo m, NetworkSourceContext& ctx);

  Broadcaster& broadcaster() noexcept { return broadcaster_; }
  /// How post_stop closes the broadcaster; the loop sets it from the way it ended.
  void set_drain(BroadcastDrain drain) noexcept { drain_ = drain; }
  /// Installs the discovery child (done by pre_start); a previous one is
  /// released without being stopped.
  void set_scanner(ScannerLink scanner) { scanner_ = std::move(scanner); }
  /// Stops the discovery child and waits for its end (after a scan that is
  /// running); nothing when it has been stopped already.
  Task<void> stop_scanner();

 private:
  NetworkSource(NetworkMode mode, bool auto_scan) : mode_(mode), auto_scan_(auto_scan) {}

  Broadcaster broadcaster_{kQueuedPackets};
  ObserverSet<Packet> observers_;
  std::optional<ScannerLink> scanner_;
  NetworkMode mode_;
  bool auto_scan_ = false;
  BroadcastDrain drain_ = BroadcastDrain::Deliver;
};

namespace detail {
struct NetworkSourceTexts {
  static constexpr const char* target = "source::network";
  static constexpr const char* self_supervisor = "cannot set the actor itself as supervisor";
};
}  // namespace detail

/// The network source's own context: after post_start it opens the socket, then
/// waits on mailbox, socket and broadcaster at once, always serving the
/// mailbox first. It takes datagrams off the socket also while packets wait
/// for room in the broadcaster, within the handler's queue budget. A Signal
/// ends the loop whichever payload it carries, also while packets wait.
class NetworkSourceContext : public ContextBase<NetworkSource, detail::NetworkSourceTexts> {
 public:
  using ContextBase::ContextBase;
  Task<std::optional<NetworkSourceError>> processing(NetworkSource& source, Mailbox<NetworkSource> mailbox);
};

}  // namespace orvane
