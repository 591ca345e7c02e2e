/*
 * Builds the product's paths: Join puts the platform's separator between folder and name, and the
 * state and tray paths go under the platform's data and installation folders.
 */
#include "product/product.h"

#include <filesystem>

namespace ostrel::product {

std::string Join(const std::string& dir, const std::string& name) {
  return dir + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

std::string_view DefaultBackendURL() { return OSTREL_BACKEND_URL; }

std::string StatePath() { return Join(DataDir(), kStateFile); }

std::string TrayPath() { return Join(InstallDir(), kTrayExe); }

}  // namespace ostrel::product
