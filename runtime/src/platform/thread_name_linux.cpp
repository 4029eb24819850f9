#include <pthread.h>

#include "platform/thread_name.hpp"

namespace orvane::platform {

void set_current_thread_name(const std::string& name) {
  // Linux allows 15 characters plus the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace orvane::platform
