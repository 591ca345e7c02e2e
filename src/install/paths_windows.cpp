#include <cstdlib>

#include "install/paths.h"

namespace ostrel::install {

std::string DataDir() {
  const char* pd = std::getenv("ProgramData");
  std::string base = (pd != nullptr && *pd != '\0') ? pd : "C:\\ProgramData";
  return base + "\\Ostrel";
}

}  // namespace ostrel::install
