#include <malloc.h>

#include "base/memory.h"

namespace ostrel::base {

// glibc's malloc_trim(0) keeps no extra padding at the heap's top.
void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace ostrel::base
