// Naming the calling thread, so that debuggers and `top -H` show what it is.
#pragma once

#include <string>

namespace orvane::platform {

/// Best effort; long names are cut to what the platform allows.
void set_current_thread_name(const std::string& name);

}  // namespace orvane::platform
