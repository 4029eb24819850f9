// Building the library instance: logging, the runtime, the default
// configuration, the running Sdk with the C interface's event channel as its
// observer, and the sensor event task.
#include "sdk_proxy.hpp"

#include <algorithm>
#include <system_error>

#include "fifo/fifo_buffer.hpp"
#include "orvane/runtime/available_parallelism.hpp"
#include "orvane/actor/recipient.hpp"
#include "sensor_event_task.hpp"

namespace orvane::cffi {
namespace {

// Runs on the SDK runtime: the Sdk is built from the text, gets its observer
// before it runs, and starts (its managers are created here).
Task<Result<Spawned<Sdk>, SdkError>> start_sdk(std::string text, Recipient<SdkEvent> observer) {
  auto table = parse_config_toml(text);
  if (!table.ok()) co_return err(SdkError::parse_config_failed(std::move(table).error()));
  Sdk sdk(table.value());
  sdk.register_observer(std::move(observer));
  co_return Sdk::run(std::move(sdk));
}

// The failure is logged while this instance's log writer still runs, so that
// the reason reaches the log file; then the writer is released.
Result<std::unique_ptr<SdkProxy>, BoxedError> fail(BoxedError error, LogGuard log) {
  log_export_failure("OrvaneInitialize", *error);
  log.reset();
  return err(std::move(error));
}

}  // namespace

std::size_t runtime_worker_threads(std::size_t available) noexcept {
  return available == 0 ? 1 : std::min<std::size_t>(available, 4);
}

SdkProxy::~SdkProxy() = default;

SdkConfig SdkProxy::default_config() {
  SdkConfig config;
  config.sdk.allow_no_source = true;
  config.sdk.source = std::vector<SourceConfig>{};
  SdkParserConfig parser;
  parser.init_list = std::vector<std::string>{"INFZ", "PANC", "STDV", "SRAX", "Zenth"};
  config.sdk.parser = std::move(parser);
  config.sdk.sensor = SdkSensorConfig{5.0, std::nullopt};
  return config;
}

Result<std::unique_ptr<SdkProxy>, BoxedError> SdkProxy::create() {
  LogGuard log = set_up_logging();
  std::unique_ptr<Runtime> runtime;
  try {
    Runtime::Options options;
    options.worker_threads = runtime_worker_threads(available_parallelism());
    runtime = std::make_unique<Runtime>(std::move(options));
  } catch (const std::system_error& e) {
    return fail(box_error(IoError(e.code())), std::move(log));
  }
  SdkConfig config = default_config();
  const std::string text = serialize_config(config);

  auto [observer, events] = Recipient<SdkEvent>::create();
  auto started = runtime->block_on(start_sdk(text, std::move(observer)));
  if (!started.ok()) {
    // Released in this order: the event channel, the configuration, the
    // runtime, and (in `fail`) the log writer.
    { auto dropped = std::move(events); }
    { auto dropped = std::move(config); }
    runtime.reset();
    return fail(box_error(std::move(started).error()), std::move(log));
  }
  auto spawned = std::move(started).value();

  // Nothing can cancel this task: its handle is dropped at once.
  { auto detached = runtime->spawn(sensor_event_task(std::move(events), spawned.address)); }

  auto proxy = std::make_unique<SdkProxy>();
  *proxy->config.lock() = std::move(config);
  proxy->sdk_address.emplace(std::move(spawned.address));
  proxy->sdk_task.emplace(std::move(spawned.handle));
  proxy->log_guard = std::move(log);
  proxy->fifo = std::make_shared<FifoBuffer>();
  proxy->runtime = std::move(runtime);
  return proxy;
}

}  // namespace orvane::cffi
