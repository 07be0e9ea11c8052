#include "core/failure.h"

#include <cstdio>
#include <exception>
#include <new>

namespace nelvo::core {
namespace {

// Sites push themselves at the head; the list only grows, so readers walk it
// without a lock once they hold the head.
constinit std::atomic<FailureSite*> g_sites{nullptr};

}  // namespace

FailureSite::FailureSite(const char* name) noexcept : m_name(name) {
  FailureSite* head = g_sites.load(std::memory_order_acquire);
  do {
    m_next = head;
  } while (!g_sites.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_acquire));
}

Failure FailureSite::note() noexcept {
  m_count.fetch_add(1, std::memory_order_relaxed);
  Failure kind = Failure::Dropped;
  const char* what = "unknown exception";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    kind = Failure::OutOfMemory;
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "nelvo: %s: %s; %s\n", m_name, what,
               kind == Failure::OutOfMemory ? "the thread's work ends" : "dropped, going on");
  return kind;
}

std::uint64_t failure_count(std::string_view name) noexcept {
  std::uint64_t total = 0;
  for (const FailureSite* s = g_sites.load(std::memory_order_acquire); s; s = s->m_next)
    if (name == s->m_name) total += s->count();
  return total;
}

}  // namespace nelvo::core
