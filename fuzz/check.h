// An invariant of a fuzz target: when it does not hold, the input is a finding (libFuzzer keeps it
// as a crash artifact).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)
