// Every form of operator new and delete is replaced, all over malloc and free,
// so that under AddressSanitizer a block is always released by the family
// that made it. Aligned forms are left to the runtime: they pair among
// themselves.
#include "FailingNew.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_left{-1};  // allocations still allowed; -1: never fail
std::atomic<bool> g_tripped{false};

bool FailThisOne() {
  long n = g_left.load();
  while (n >= 0) {
    if (g_left.compare_exchange_weak(n, n - 1)) {
      if (n > 0) return false;
      g_tripped = true;
      return true;
    }
  }
  return false;
}

void* Allocate(std::size_t cb) {
  if (FailThisOne()) throw std::bad_alloc();
  void* p = std::malloc(cb == 0 ? 1 : cb);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateNoThrow(std::size_t cb) noexcept {
  try {
    return Allocate(cb);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace failnew {

void FailAfter(long nAllowed) {
  g_tripped = false;
  g_left = nAllowed;
}

void Off() { g_left = -1; }

bool Tripped() { return g_tripped; }

}  // namespace failnew

void* operator new(std::size_t cb) { return Allocate(cb); }
void* operator new[](std::size_t cb) { return Allocate(cb); }
void* operator new(std::size_t cb, const std::nothrow_t&) noexcept { return AllocateNoThrow(cb); }
void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept { return AllocateNoThrow(cb); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
