/*
 * Joins a file name onto the data or installation folder with the platform's separator, for
 * example /var/lib/ostrel/agent-state.json on the host.
 */
#include "install/paths.h"

#include <filesystem>

namespace ostrel::install {

namespace {
std::string joined(const std::string& dir, const char* name) {
  return dir + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}
}  // namespace

std::string StatePath() { return joined(DataDir(), "agent-state.json"); }

std::string TrayPath() { return joined(InstallDir(), "ostrel-tray.exe"); }

}  // namespace ostrel::install
