// Setting and reading the control-flags word, and carrying it to the sensors.
#include "control_flags.hpp"

#include <string_view>

#include "export.hpp"
#include "orvane/logging/log.hpp"
#include "sdk_proxy.hpp"

namespace orvane::cffi {
namespace {

// Bit 0 alone decides. The word 0x12 is binary 10010: bit 0 is 0, giving "ambient".
std::string_view intensity_mode(std::uint32_t flags) { return (flags & 1u) != 0 ? "tof" : "ambient"; }

// Bits 1 and 2 form one number. For 0x12 it is 1, which gives "first_return", as 0 does.
std::string_view return_mode(std::uint32_t flags) {
  switch ((flags >> 1) & 3u) {
    case 3: return "both";
    case 2: return "second_return";
    default: return "first_return";
  }
}

// Bits 3 and 4 form one number: 0x0A gives 1 (probe only), 0x12 gives 2 (main only), and 0x1A
// gives 3, which is normal just as 0 is.
std::string_view sensor_mode(std::uint32_t flags) {
  switch ((flags >> 3) & 3u) {
    case 1: return "probe_only";
    case 2: return "main_only";
    default: return "normal";
  }
}

// Every current sensor, then again while another setter stored a newer word
// meanwhile, so that the sensors end with the word that is stored.
Result<void, BoxedError> send_to_every_sensor(const SdkProxy& proxy, ControlFlags::Snapshot sent) {
  for (;;) {
    // The handles are fetched anew in each round, so a sensor that appeared since the last round
    // gets the newer word too.
    auto handles = proxy.send(sdk::command::GetSensorHandles{});
    if (!handles.ok()) return err(std::move(handles).error());
    for (const std::uint64_t handle : handles.value()) {
      auto updated = proxy.runtime->block_on(update_control_flags(*proxy.sdk_address, handle, sent.flags));
      // The first failure ends the send: sensors earlier in the list have the new word, later ones
      // were not sent it, and the stored word stays.
      if (!updated.ok()) return updated;
    }
    const auto now = proxy.control_flags.snapshot();
    // Generations are compared, not flags: if two other setters stored B and then A again while A
    // was being sent, the flags match but a sensor may have been left with B.
    if (now.generation == sent.generation) return {};
    sent = now;
  }
}

}  // namespace

// Only the whole word is matched: 8 becomes 0x12, but 9 stays 9 and reads as probe only with
// "tof". No result is itself an input, so a second pass changes nothing.
std::uint32_t replace_legacy_flags(std::uint32_t flags) noexcept {
  switch (flags) {
    case 0: return 0x0A;
    case 8: return 0x12;
    case 16: return 0x1A;
    default: return flags;
  }
}

std::string control_flags_fragment(std::uint64_t handle, std::uint32_t flags) {
  const std::string indent(8, ' ');
  std::string text = "[sdk]\n";
  text += indent + "[sdk.parser]\n";
  text += indent + "[sdk.parser.zenth]\n";
  // Configuration integers are signed 64-bit: a handle of 2^63 or more is
  // written as its signed value, which the readers take back bit for bit.
  text += indent + "handle = " + std::to_string(static_cast<std::int64_t>(handle)) + "\n";
  text += indent + "sensor_mode = \"" + std::string(sensor_mode(flags)) + "\"\n";
  text += indent + "return_mode = \"" + std::string(return_mode(flags)) + "\"\n";
  text += indent + "intensity_mode = \"" + std::string(intensity_mode(flags)) + "\"";
  return text;
}

// A request can fail at three points: when it is posted, when its reply is dropped, and in the
// outcome the reply carries. Address, handle and flags are taken by value, so they stay valid
// while the task is suspended.
Task<Result<void, BoxedError>> update_control_flags(SdkAddress sdk, std::uint64_t handle, std::uint32_t flags) {
  orvane::sdk::command::Update update{control_flags_fragment(handle, flags)};
  auto posted = co_await sdk.send(std::move(update));
  if (!posted.ok()) co_return err(text_error("channel closed"));
  auto reply = co_await std::move(posted).value();
  if (!reply.ok()) co_return err(text_error("channel closed"));
  auto outcome = std::move(reply).value();
  if (!outcome.ok()) co_return err(box_error(std::move(outcome).error()));
  co_return Result<void, BoxedError>();
}

// The flags object is held by reference across every wait, so it must outlive the task.
Task<Result<void, BoxedError>> apply_control_flags(const ControlFlags& flags, SdkAddress sdk, std::uint64_t handle) {
  auto sent = flags.snapshot();
  for (;;) {
    auto updated = co_await update_control_flags(sdk, handle, sent.flags);
    if (!updated.ok()) co_return updated;
    const auto now = flags.snapshot();
    if (now.generation == sent.generation) co_return updated;
    sent = now;
  }
}

}  // namespace orvane::cffi

extern "C" {

int32_t OrvaneSetSdkControlFlags(uint32_t flags) {
  using namespace orvane::cffi;
  return run_export<int32_t, kWaitingExport>("OrvaneSetSdkControlFlags", ORVANE_ERROR_GENERIC, {},
                                     [flags](SdkProxy& proxy) -> orvane::Result<int32_t, orvane::BoxedError> {
                                       // Storing comes before sending, so that a setter still
                                       // sending an older word sees the new generation and sends
                                       // again.
                                       const auto stored = proxy.control_flags.store(replace_legacy_flags(flags));
                                       auto sent = send_to_every_sensor(proxy, stored);
                                       if (!sent.ok()) return orvane::err(std::move(sent).error());
                                       return ORVANE_SUCCESS;
                                     });
}

uint32_t OrvaneGetSdkControlFlags(void) {
  using namespace orvane::cffi;
  // Without an instance the answer is 0, which the setter above never stores, since it turns 0
  // into 0x0A. Nothing here waits, so a callback may call it.
  return detail::guarded<uint32_t>("OrvaneGetSdkControlFlags", 0u, []() -> uint32_t {
    const auto proxy = load_instance();
    return proxy ? proxy->control_flags.load() : 0u;
  });
}

}  // extern "C"
