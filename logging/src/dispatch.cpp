// The writer in use and the taps, shared by every thread that logs.
#include "dispatch.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "orvane/logging/writer.hpp"
#include "spdlog_writer.hpp"

namespace orvane::log {
namespace detail {
namespace {

struct Outputs {
  std::shared_mutex mutex;  // shared while writing, exclusive while changing
  std::shared_ptr<Writer> writer = make_stderr_writer();
  std::vector<std::shared_ptr<Writer>> taps;
};

// Never destroyed, so lines logged while static objects are torn down at exit
// still have somewhere to go.
Outputs& outputs() {
  static auto* o = new Outputs();
  return *o;
}

}  // namespace

void install_writer(std::shared_ptr<Writer> writer) {
  auto& o = outputs();
  std::shared_ptr<Writer> old;
  {
    std::unique_lock lock(o.mutex);
    old = std::exchange(o.writer, std::move(writer));
  }
  if (old) old->flush();
}

void replace_writer_if(const Writer* expected, std::shared_ptr<Writer> writer) {
  auto& o = outputs();
  std::shared_ptr<Writer> old;
  {
    std::unique_lock lock(o.mutex);
    if (o.writer.get() != expected) return;
    old = std::exchange(o.writer, std::move(writer));
  }
  if (old) old->flush();
}

void attach_tap(std::shared_ptr<Writer> tap) {
  auto& o = outputs();
  std::unique_lock lock(o.mutex);
  o.taps.push_back(std::move(tap));
}

void detach_tap(const Writer* tap) {
  auto& o = outputs();
  std::unique_lock lock(o.mutex);
  std::erase_if(o.taps, [tap](const std::shared_ptr<Writer>& t) { return t.get() == tap; });
}

void dispatch(const Record& record) {
  auto& o = outputs();
  std::shared_lock lock(o.mutex);
  for (const auto& tap : o.taps) tap->write(record);
  if (o.writer) o.writer->write(record);
}

void flush_writer() {
  auto& o = outputs();
  std::shared_lock lock(o.mutex);
  if (o.writer) o.writer->flush();
}

}  // namespace detail

void set_writer_stderr() { detail::install_writer(detail::make_stderr_writer()); }
void set_writer_none() { detail::install_writer(nullptr); }
void flush() { detail::flush_writer(); }

}  // namespace orvane::log
