// The watcher's platform pieces and portable helpers, shared by the platform halves and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "procwatch/procwatch.h"

namespace ostrel::procwatch {

// This process's identifier.
std::uint32_t ownPID();
// The fixed identifiers of the system's own processes on this platform (0 and 4 on Windows, 1 on
// the host), never touched whatever they are called.
bool systemPID(std::uint32_t pid);

// The path without the " (deleted)" the host appends to the link of a program whose file was
// replaced or removed.
std::string_view withoutDeleted(std::string_view path);

// What an image file says about its program; empty fields where it says nothing.
struct Image {
  std::string SHA256;
  std::string Publisher;
  std::string OriginalName;
  std::string InternalName;
};

// Copies the image's fields that are not empty into p.
void applyImage(const Image& img, Proc& p);

// Images larger than this are not hashed (a hash rule cannot match them): reading one stalls every
// scan while it lasts, and a changed byte evades a hash rule anyway.
inline constexpr std::uint64_t kMaxHashed = std::uint64_t{512} << 20;

// Images already read, by path, size and last-write time, so that a program started again and
// again is read once. Holds at most kMaxImages; the least recently used goes first. Any task.
class ImageCache {
 public:
  static constexpr std::size_t kMaxImages = 512;
  struct Key {
    std::string path;  // as PathKey folds it
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the platform's own unit
  };
  // The image kept for key (with its digest when digest is set); else read's, kept when it gives
  // one. read is told whether to take the digest.
  std::optional<Image> Get(const Key& key, bool digest, const std::function<std::optional<Image>(bool digest)>& read);
  // How many times read was called.
  std::uint64_t Reads() const;

 private:
  struct Entry {
    Key key;
    Image image;
    bool digested = false;
  };
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byPath_;
  std::uint64_t reads_ = 0;
};

// The host's lister over a /proc-shaped folder (root is "/proc" for the real one): each numeric
// entry is a process, named by imageName of its "exe" link, or by its lower-cased "comm" when the
// link cannot be read (another user's process, a kernel thread). It answers Identifier from the
// same folder.
std::shared_ptr<Lister> newProcLister(std::string root, ImageHasher sha256 = {});

}  // namespace ostrel::procwatch
