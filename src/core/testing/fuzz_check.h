// FUZZ_CHECK: an invariant of a fuzz target. A failed check prints what failed and
// aborts, which the fuzzer (and the corpus replay) reports as a crash with its input.
// Only for properties that hold for every input: never for a parser's ordinary refusal.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
