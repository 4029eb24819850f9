// A call that a test holds up inside, as a kernel that stopped answering holds
// up an open or a read, until the test lets it go on.
#pragma once

#include "orvane/test/latch.hpp"

namespace orvane::test {

struct HeldCall {
  Latch entered{1};  ///< the call is being held
  Latch release{1};  ///< opened by the test to let it go on
  Latch left{1};     ///< the call went on

  /// Called from inside the held call.
  void hold() {
    entered.count_down();
    release.wait();
    left.count_down();
  }
};

}  // namespace orvane::test
