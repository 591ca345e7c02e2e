// The process's heap as the system sees it.
#pragma once

namespace ostrel::base {

// Hands the heap's free pages back to the system. After a large transient allocation (a policy of
// a million rules decoded and compiled) the allocator keeps the freed pages resident for reuse,
// which a long-lived service with a small working set never needs.
void ReturnFreedMemory();

}  // namespace ostrel::base
