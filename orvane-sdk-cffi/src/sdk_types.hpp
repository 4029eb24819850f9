// The parts of the core that the C interface talks to, under short names.
#pragma once

#include "orvane/actor/address.hpp"
#include "orvane/sdk/sdk.hpp"

namespace orvane::cffi {

using SdkAddress = Address<Sdk>;

}  // namespace orvane::cffi
