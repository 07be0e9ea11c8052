#pragma once
// Blocks kept for reuse are poisoned under the address sanitizer (as gcc and
// clang, the fuzz builds, tell it), so a use after free is still reported
// while the block waits; elsewhere the marks cost nothing.

#if defined(__SANITIZE_ADDRESS__)
#define NELVO_POISON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NELVO_POISON_ASAN 1
#endif
#endif
#if defined(NELVO_POISON_ASAN)
#include <sanitizer/asan_interface.h>
#define NELVO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NELVO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define NELVO_POISON(p, n) ((void)(p), (void)(n))
#define NELVO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
