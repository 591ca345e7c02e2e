#include <pthread.h>

#include "base/tasks.h"

namespace ostrel::base {

void SetThreadName(const std::string& name) {
  // Linux takes 15 bytes and refuses a longer name outright.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace ostrel::base
