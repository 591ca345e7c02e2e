/*
 * Host folders: each is read from its environment variable, and an empty value gives the fixed
 * default path.
 */
#include "base/env.h"
#include "product/product.h"

namespace ostrel::product {

std::string InstallDir() {
  std::string d = base::Getenv("OSTREL_INSTALL_DIR");
  return d.empty() ? "/opt/ostrel" : d;
}

std::string DataDir() {
  std::string d = base::Getenv("OSTREL_DATA_DIR");
  return d.empty() ? "/var/lib/ostrel" : d;
}

}  // namespace ostrel::product
