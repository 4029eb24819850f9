// Stand-in managers for the root actor's tests: each records the messages it
// handles, in order, and answers them as the test scripts it (with a value,
// the manager's own error, or an exception that ends its task before it
// replies). The Sdk under test is BasicSdk<FakeManagers>.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/sdk/sdk.hpp"
#include "sdk/sdk_impl.hpp"

namespace orvane::test {

/// What a stand-in does with one kind of message: answer with a value, reply
/// its own error, throw (its task ends without a reply or a report), answer
/// and then stop with its own error, or report its own error to its
/// supervisor and answer.
enum class Answer { Value, ManagerError, Throw, StopWithError, ReportError };

/// The state the three stand-ins share with the test, guarded by one mutex.
class Script {
 public:
  void answer(const std::string& message, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[message] = answer;
  }
  Answer answer_for(const std::string& message) const {
    std::lock_guard lock(mutex_);
    auto it = answers_.find(message);
    return it == answers_.end() ? Answer::Value : it->second;
  }
  void record(const std::string& manager, const std::string& message) {
    std::lock_guard lock(mutex_);
    log_[manager].push_back(message);
    order_.push_back(manager + "." + message);
  }
  /// The messages `manager` ("source", "parser" or "sensor") has handled.
  std::vector<std::string> log(const std::string& manager) const {
    std::lock_guard lock(mutex_);
    auto it = log_.find(manager);
    return it == log_.end() ? std::vector<std::string>{} : it->second;
  }
  /// Forgets answers, logs and addresses, for the next Sdk of a test.
  void reset() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    log_.clear();
    order_.clear();
    supervised = true;
    held_reports.clear();
    addresses.clear();
  }
  /// Every handled message as "manager.message", in handling order.
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

  /// Reports of the stand-ins go to the Sdk when true (the default); when
  /// false the test holds them, so a stand-in can end while the Sdk runs on.
  bool supervised = true;
  std::vector<std::shared_ptr<void>> held_reports;
  /// The stand-ins' addresses (Address<Fake...>), for tests that stop one.
  std::map<std::string, std::shared_ptr<void>> addresses;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::vector<std::string>> log_;
  std::vector<std::string> order_;
};

/// The script the stand-ins of the current test read.
inline Script*& current_script() {
  static Script* script = nullptr;
  return script;
}

// The name each stand-in records for a message.
inline const char* message_name(const source_manager::command::Update&) { return "Update"; }
inline const char* message_name(const source_manager::command::ListenBasicSensorInfo&) { return "ListenBasicSensorInfo"; }
inline const char* message_name(const source_manager::command::UnlistenBasicSensorInfo&) {
  return "UnlistenBasicSensorInfo";
}
inline const char* message_name(const source_manager::command::GetSourceHandles&) { return "GetSourceHandles"; }
inline const char* message_name(const source_manager::command::GetSourceByHandle&) { return "GetSourceByHandle"; }
inline const char* message_name(const parser_manager::command::Update&) { return "Update"; }
inline const char* message_name(const parser_manager::command::ListenSensorInfo&) { return "ListenSensorInfo"; }
inline const char* message_name(const parser_manager::command::UnlistenSensorInfo&) { return "UnlistenSensorInfo"; }
inline const char* message_name(const parser_manager::command::ListenPoints&) { return "ListenPoints"; }
inline const char* message_name(const parser_manager::command::ListenPanicMessage&) { return "ListenPanicMessage"; }
inline const char* message_name(const parser_manager::command::RegisterParser&) { return "RegisterParser"; }
inline const char* message_name(const sensor_manager::command::Reset&) { return "Reset"; }
inline const char* message_name(const sensor_manager::command::Update&) { return "Update"; }
inline const char* message_name(const sensor_manager::command::ListenFrames&) { return "ListenFrames"; }
inline const char* message_name(const sensor_manager::command::SetFrameAggregationMode&) {
  return "SetFrameAggregationMode";
}
inline const char* message_name(const sensor_manager::command::GetSensorCount&) { return "GetSensorCount"; }
inline const char* message_name(const sensor_manager::command::GetSensorHandles&) { return "GetSensorHandles"; }
inline const char* message_name(const sensor_manager::command::GetSensorInfoByHandle&) {
  return "GetSensorInfoByHandle";
}
inline const char* message_name(const sensor_manager::command::GetSensorInfoBySerialNumber&) {
  return "GetSensorInfoBySerialNumber";
}
inline const char* message_name(const sensor_manager::command::GetSensorByHandle&) { return "GetSensorByHandle"; }
inline const char* message_name(const SourceManagerEvent&) { return "SourceManagerEvent"; }
inline const char* message_name(const BasicSensorInfo&) { return "BasicSensorInfo"; }
inline const char* message_name(const packet::SharedSensorInfo&) { return "SensorInfo"; }

/// The values the stand-ins answer with.
struct Values {
  static std::vector<std::uint64_t> handles() { return {3, 0x8000'0000'0000'0001ULL, 5}; }
  static SourceAddress source() { return SourceAddress(make_mailbox<NetworkSource>(1).first); }
  static packet::SharedSensorInfo info() {
    auto info = std::make_shared<packet::SensorInfo>();
    info->handle = 77;
    return info;
  }
  static Address<sensor::Sensor> sensor() { return make_mailbox<sensor::Sensor>(1).first; }
};

template <class T>
T value_of() {
  if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) return Values::handles();
  else if constexpr (std::is_same_v<T, std::size_t>) return 2;
  else if constexpr (std::is_same_v<T, SourceAddress>) return Values::source();
  else if constexpr (std::is_same_v<T, packet::SharedSensorInfo>) return Values::info();
  else if constexpr (std::is_same_v<T, Address<sensor::Sensor>>) return Values::sensor();
  else return T{};
}

/// The error each stand-in replies: a look-up that found nothing.
template <class E>
E manager_error();
template <>
inline SourceManagerError manager_error<SourceManagerError>() {
  return SourceManagerError::source_handle_not_found(7);
}
template <>
inline ParserManagerError manager_error<ParserManagerError>() {
  return ParserManagerError::send_message(box_error(MessageError("channel closed")));
}
template <>
inline SensorManagerError manager_error<SensorManagerError>() {
  return SensorManagerError::sensor_handle_not_found(9);
}

/// One stand-in manager; `Name` is "source", "parser" or "sensor".
template <class E, const char* Name>
class FakeManager : public Actor<FakeManager<E, Name>> {
 public:
  using Error = E;

  template <class M>
  Task<reply_value_t<M>> handle(M message, Context<FakeManager>& ctx) {
    const std::string name = message_name(message);
    Script& script = *current_script();
    script.record(Name, name);
    using R = reply_value_t<M>;
    switch (script.answer_for(std::string(Name) + "." + name)) {
      case Answer::Throw:
        throw std::runtime_error("scripted failure of " + name);
      case Answer::ManagerError:
        if constexpr (requires { typename R::error_type; }) co_return err(manager_error<E>());
        break;
      case Answer::StopWithError:
        ctx.stop(manager_error<E>());
        break;
      case Answer::ReportError:
        ctx.report_error(manager_error<E>());
        break;
      case Answer::Value:
        break;
    }
    if constexpr (requires { typename R::error_type; }) {
      if constexpr (std::is_void_v<typename R::value_type>) {
        co_return R();
      } else {
        co_return R(value_of<typename R::value_type>());
      }
    } else {
      co_return value_of<R>();
    }
  }

  template <class M>
  Task<void> register_observer(Recipient<M>) {
    current_script()->record(Name, "Register");
    co_return;
  }
  template <class M>
  Task<void> unregister_observer(Recipient<M>) {
    current_script()->record(Name, "Unregister");
    co_return;
  }
};

inline constexpr char kSourceName[] = "source";
inline constexpr char kParserName[] = "parser";
inline constexpr char kSensorName[] = "sensor";
using FakeSourceManager = FakeManager<SourceManagerError, kSourceName>;
using FakeParserManager = FakeManager<ParserManagerError, kParserName>;
using FakeSensorManager = FakeManager<SensorManagerError, kSensorName>;

template <class M>
Result<Spawned<M>, typename M::Error> spawn_fake(const char* label, Recipient<SupervisionEvent<M>> supervisor) {
  Script& script = *current_script();
  std::optional<Recipient<SupervisionEvent<M>>> link;
  if (script.supervised) {
    link = std::move(supervisor);
  } else {
    script.held_reports.push_back(std::make_shared<Recipient<SupervisionEvent<M>>>(std::move(supervisor)));
  }
  auto spawned = M::create(label, std::move(link), [](auto&) -> Result<M, typename M::Error> { return M{}; });
  if (spawned.ok()) script.addresses[label] = std::make_shared<Address<M>>(spawned->address);
  return spawned;
}

/// The address of the stand-in labelled `label` ("sources", "parsers", "sensors").
template <class M>
Address<M> fake_address(const char* label) {
  return *std::static_pointer_cast<Address<M>>(current_script()->addresses.at(label));
}

/// How BasicSdk<FakeManagers> creates its managers.
struct FakeManagers {
  using SourceManager = FakeSourceManager;
  using ParserManager = FakeParserManager;
  using SensorManager = FakeSensorManager;

  static Result<Spawned<SourceManager>, SourceManagerError> spawn_source_manager(
      Recipient<SupervisionEvent<SourceManager>> supervisor, Recipient<SourceManagerEvent>) {
    return spawn_fake<SourceManager>("sources", std::move(supervisor));
  }
  static Result<Spawned<ParserManager>, ParserManagerError> spawn_parser_manager(
      const std::string&, const Address<SourceManager>&, Recipient<SupervisionEvent<ParserManager>> supervisor) {
    return spawn_fake<ParserManager>("parsers", std::move(supervisor));
  }
  static Result<Spawned<SensorManager>, SensorManagerError> spawn_sensor_manager(
      const Address<ParserManager>&, Recipient<SupervisionEvent<SensorManager>> supervisor,
      Recipient<SensorManagerEvent>) {
    return spawn_fake<SensorManager>("sensors", std::move(supervisor));
  }
};

using FakeSdk = BasicSdk<FakeManagers>;

}  // namespace orvane::test
