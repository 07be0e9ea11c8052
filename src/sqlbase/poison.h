// Blocks kept for reuse are poisoned under the address sanitizer (as gcc and
// clang, the fuzz builds, tell it), so a use after free is still reported
// while the block waits; elsewhere the marks cost nothing.
//
// Stateless: macros only. The pools that use them keep their own locking
// rules; a block must be unpoisoned before it is handed out again and
// poisoned only while no one holds it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define NELVO_POISON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NELVO_POISON_ASAN 1
#endif
#endif
// The lists that hold kept blocks are named to the leak checker as roots:
// it does not find every thread's own variables by itself (clang 16's, on
// this C library), and a kept block it cannot reach would read as a leak.
#if defined(NELVO_POISON_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define NELVO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NELVO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define NELVO_LEAK_ROOT(p, n) __lsan_register_root_region(p, n)
#define NELVO_LEAK_UNROOT(p, n) __lsan_unregister_root_region(p, n)
#else
#define NELVO_POISON(p, n) ((void)(p), (void)(n))
#define NELVO_UNPOISON(p, n) ((void)(p), (void)(n))
#define NELVO_LEAK_ROOT(p, n) ((void)(p), (void)(n))
#define NELVO_LEAK_UNROOT(p, n) ((void)(p), (void)(n))
#endif
