/*
 * The data folder comes from OSTREL_DATA_DIR, and an unset or empty variable falls back to
 * /var/lib/ostrel.
 */
#include <cstdlib>

#include "install/paths.h"

namespace ostrel::install {

std::string DataDir() {
  const char* d = std::getenv("OSTREL_DATA_DIR");
  return (d != nullptr && *d != '\0') ? d : "/var/lib/ostrel";
}

}  // namespace ostrel::install
