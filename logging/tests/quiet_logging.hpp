// Test fixture: lines go nowhere but to capture sinks, and the filter is put
// back to the default afterwards.
#pragma once

#include <gtest/gtest.h>

#include "orvane/logging/filter.hpp"
#include "orvane/logging/writer.hpp"

namespace orvane::log::test_support {

class QuietLogging : public ::testing::Test {
 protected:
  void SetUp() override { set_writer_none(); }
  void TearDown() override {
    set_filter("");
    set_writer_stderr();
  }
};

}  // namespace orvane::log::test_support
