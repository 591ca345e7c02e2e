#include <sys/mman.h>

#include <cstdint>

#include "enforce/rules_internal.h"

namespace ostrel::enforce {

void adviseHugePages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  // Only whole huge pages: the advice is a hint, and its failure changes nothing but speed.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace ostrel::enforce
