#include "core/failure.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace nelvo::core {
namespace {

// Sites push themselves at the head; the list only grows, so readers walk it
// without a lock once they hold the head.
constinit std::atomic<FailureSite*> g_sites{nullptr};

// The armed fault: g_armed is 0 when none, else 1 + the Fault. The name is
// written before g_armed is set and read only after it is seen set; the one
// pass that swaps g_armed back to 0 throws.
constinit std::atomic<int> g_armed{0};
char g_armed_name[64] = {};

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

std::atomic<int>& FailureSite::armed_faults() noexcept { return g_armed; }

void FailureSite::fire_if_armed() {
  const int armed = g_armed.load(std::memory_order_acquire);
  if (armed == 0 || std::strcmp(g_armed_name, m_name) != 0) return;
  int expected = armed;
  if (!g_armed.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  if (armed == 1 + static_cast<int>(Fault::OutOfMemory)) throw std::bad_alloc();
  throw std::runtime_error("armed fault");
}

void arm_failure(std::string_view name, Fault fault) noexcept {
  g_armed.store(0, std::memory_order_release);
  const std::size_t n = std::min(name.size(), sizeof g_armed_name - 1);
  std::memcpy(g_armed_name, name.data(), n);
  g_armed_name[n] = '\0';
  g_armed.store(1 + static_cast<int>(fault), std::memory_order_release);
}

void disarm_failure() noexcept { g_armed.store(0, std::memory_order_release); }

bool failure_armed() noexcept { return g_armed.load(std::memory_order_acquire) != 0; }

std::uint64_t failure_count(std::string_view name) noexcept {
  std::uint64_t total = 0;
  for (const FailureSite* s = g_sites.load(std::memory_order_acquire); s; s = s->m_next)
    if (name == s->m_name) total += s->count();
  return total;
}

}  // namespace nelvo::core
