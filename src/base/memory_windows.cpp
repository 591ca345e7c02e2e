#include <malloc.h>

#include "base/memory.h"

namespace ostrel::base {

// The CRT's _heapmin status is discarded; callers get no result.
void ReturnFreedMemory() { (void)::_heapmin(); }

}  // namespace ostrel::base
