#include <filesystem>

#include "base/env.h"
#include "product/product.h"

namespace ostrel::product {

namespace {

// base joined with name, cleaned the Windows way ("C:\Program Files\" gives "C:\Program Files\Ostrel").
std::string under(const std::string& base, const char* fallback, const char* name) {
  std::string b = base.empty() ? fallback : base;
  auto p = (std::filesystem::path(std::u8string(b.begin(), b.end())) / name).lexically_normal();
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

std::string InstallDir() { return under(base::Getenv("ProgramFiles"), "C:\\Program Files", kServiceName); }

std::string DataDir() { return under(base::Getenv("ProgramData"), "C:\\ProgramData", kServiceName); }

}  // namespace ostrel::product
