/*
 * The Ostrel folder goes under ProgramData, or under C:\ProgramData when that variable reads
 * empty.
 */
#include "base/env.h"
#include "install/paths.h"

namespace ostrel::install {

std::string DataDir() {
  std::string pd = base::Getenv("ProgramData");
  return (pd.empty() ? "C:\\ProgramData" : pd) + "\\Ostrel";
}

}  // namespace ostrel::install
