// What every output of log lines implements: stderr now, a file writer with
// its own thread later, and capture sinks for tests.
#pragma once

#include "orvane/logging/record.hpp"

namespace orvane::log::detail {

class Writer {
 public:
  virtual ~Writer() = default;
  /// Called from any thread, possibly several at once.
  virtual void write(const Record& record) = 0;
  virtual void flush() = 0;
};

}  // namespace orvane::log::detail
