// Writers backed by spdlog. Their source is the only file that includes
// spdlog, which is slow to compile.
#pragma once

#include <memory>

#include "writer.hpp"

namespace orvane::log::detail {

std::shared_ptr<Writer> make_stderr_writer();

}  // namespace orvane::log::detail
