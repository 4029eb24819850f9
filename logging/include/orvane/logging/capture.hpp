// A sink for tests: collects every line written while it is alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/logging/record.hpp"

namespace orvane::log {

namespace detail {
class CaptureBuffer;
}

/// While alive, every emitted record is also captured, from any thread. The
/// filter still applies: set it to admit what the test looks for.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  std::vector<Record> with_text(std::string_view substring) const;
  void clear();

 private:
  std::shared_ptr<detail::CaptureBuffer> buffer_;
};

/// The value of field `field` in the innermost span named `span` that has
/// that field; empty when there is none or its value is of the other kind.
std::optional<std::uint64_t> field_u64(const Record& record, std::string_view span, std::string_view field);
std::optional<std::string> field_str(const Record& record, std::string_view span, std::string_view field);

}  // namespace orvane::log
