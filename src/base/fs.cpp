#include "base/fs.h"

namespace ostrel::base {

const Error& ErrNotExist() {
  static const Error e("file does not exist");
  return e;
}

Result<void> WriteFileSync(const std::string& path, std::string_view data, unsigned mode) {
  ASSIGN_OR_RETURN(FileWriter f, FileWriter::Create(path, mode));
  RETURN_IF_ERROR(f.Write(data));
  RETURN_IF_ERROR(f.Sync());
  return f.Close();
}

std::string DirName(std::string_view path) {
  auto p = path.find_last_of("/\\");
  if (p == std::string_view::npos) return ".";
  if (p == 0) return std::string(path.substr(0, 1));
  if (p == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, p));
}

}  // namespace ostrel::base
