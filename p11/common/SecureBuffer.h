// Buffers for PINs and key material: their memory is wiped before it goes
// back to the heap, whatever path releases it.
#ifndef P11_COMMON_SECUREBUFFER_H
#define P11_COMMON_SECUREBUFFER_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace p11 {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    if (p != nullptr) OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const noexcept { return false; }
};

// Growing a SecureBytes reallocates through the allocator, so old copies are
// wiped too.
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using Bytes = std::vector<uint8_t>;

inline SecureBytes ToSecure(const uint8_t* p, std::size_t n) {
  return p != nullptr ? SecureBytes(p, p + n) : SecureBytes();
}

}  // namespace p11

#endif
