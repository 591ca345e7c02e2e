/*
 * Joins the per-platform OS name from buildOS with an architecture name picked at compile time
 * from compiler macros, giving strings like "linux/arm64"; a processor matching none of the macros
 * gives "unknown".
 */
#include "base/version.h"

namespace ostrel::base {

const char* buildOS();  // per platform

std::string BuildPlatform() {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr const char* arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr const char* arch = "386";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string(buildOS()) + "/" + arch;
}

}  // namespace ostrel::base
