#include "install/paths.h"

#include <filesystem>

namespace ostrel::install {

std::string StatePath() {
  return DataDir() + static_cast<char>(std::filesystem::path::preferred_separator) + "agent-state.json";
}

}  // namespace ostrel::install
