#include <limits.h>
#include <unistd.h>

#include "enroll/enroll.h"

namespace ostrel::enroll {

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace ostrel::enroll
