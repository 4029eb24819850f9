// Capture sinks for tests.
#include "orvane/logging/capture.hpp"

#include <mutex>
#include <utility>

#include "dispatch.hpp"
#include "writer.hpp"

namespace orvane::log {
namespace detail {

class CaptureBuffer final : public Writer {
 public:
  // dispatch calls taps while holding its lock only in shared mode, so several threads can be in
  // here at once and the mutex has to order them.
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  void flush() override {}

  // Hands out a copy, so the caller can walk it while other threads go on appending.
  std::vector<Record> snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace detail

CaptureSink::CaptureSink() : buffer_(std::make_shared<detail::CaptureBuffer>()) { detail::attach_tap(buffer_); }

// Detaching takes the dispatch lock exclusively, so it waits for writes in progress, and no later
// record reaches this buffer.
CaptureSink::~CaptureSink() { detail::detach_tap(buffer_.get()); }

std::vector<Record> CaptureSink::records() const { return buffer_->snapshot(); }

std::vector<Record> CaptureSink::with_text(std::string_view substring) const {
  // Filtering works on the copy, so the buffer keeps its records. An empty substring matches every
  // record.
  auto all = buffer_->snapshot();
  std::erase_if(all, [substring](const Record& r) { return r.text.find(substring) == std::string::npos; });
  return all;
}

void CaptureSink::clear() { buffer_->clear(); }

namespace {

template <class T>
std::optional<T> find_field(const Record& record, std::string_view span, std::string_view field) {
  // Spans are stored outermost first, so walking backwards meets the innermost one first. A
  // matching span without the field is passed over in favour of one further out.
  for (auto s = record.spans.rbegin(); s != record.spans.rend(); ++s) {
    if (s->name != span) continue;
    for (const auto& f : s->fields) {
      if (f.name != field) continue;
      if (const T* v = std::get_if<T>(&f.value)) return *v;
      // A field of the other kind ends the search, even if an outer span holds one of the wanted
      // kind.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> field_u64(const Record& record, std::string_view span, std::string_view field) {
  return find_field<std::uint64_t>(record, span, field);
}

std::optional<std::string> field_str(const Record& record, std::string_view span, std::string_view field) {
  return find_field<std::string>(record, span, field);
}

}  // namespace orvane::log
