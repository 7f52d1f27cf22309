// Holding secrets in memory: PINs, private keys, session keys, decrypted
// plaintext. Every component keeps them in these types, so the bytes are
// wiped before the memory goes back to the heap, on every path that releases
// it (destruction, reallocation on growth, assignment, clear).
//
//   SecretBytes      a std::vector<unsigned char> whose allocator wipes what
//                    it gives back. Note that shrinking (resize, pop_back)
//                    keeps the capacity: the tail is wiped when the vector
//                    reallocates or dies, not before.
//   SecretString     PIN text. Unlike std::string it has no inline buffer:
//                    every character lives in wiped heap storage, so short
//                    PINs are not left behind inside the object.
//   SecretU16String  the same for UTF-16 text.
//
// Header-only and free of OpenSSL, so the device library, the token modules
// and the tools can all use it.
#ifndef PAXLET_SECRET_H
#define PAXLET_SECRET_H

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace paxlet {

// Overwrites n bytes at p with zeros; the compiler may not drop the store.
inline void WipeMemory(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// An allocator that zeroes storage before releasing it.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    WipeMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const WipingAllocator<U>&) const noexcept {
    return false;
  }
};

using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// A copy of n bytes at p (empty for a null p).
inline SecretBytes MakeSecretBytes(const void* p, std::size_t n) {
  const auto* pb = static_cast<const unsigned char*>(p);
  return pb != nullptr ? SecretBytes(pb, pb + n) : SecretBytes();
}

// Zeroes the contents and the spare capacity of a SecretBytes and empties it
// (the storage stays allocated for reuse).
inline void WipeAndClear(SecretBytes& bytes) noexcept {
  WipeMemory(bytes.data(), bytes.capacity());
  bytes.clear();
}

// Text that holds a secret. The characters and a terminating zero live in one
// heap block owned through WipingAllocator; an empty string owns no block.
// Copying is explicit (assign) so that copies of a PIN do not multiply
// unnoticed; moving hands the block over.
template <class CharT>
class BasicSecretString {
 public:
  BasicSecretString() noexcept = default;
  BasicSecretString(const CharT* p, std::size_t n) { assign(p, n); }
  BasicSecretString(const BasicSecretString&) = delete;
  BasicSecretString& operator=(const BasicSecretString&) = delete;
  BasicSecretString(BasicSecretString&& other) noexcept
      : m_p(std::exchange(other.m_p, nullptr)),
        m_size(std::exchange(other.m_size, 0)),
        m_capacity(std::exchange(other.m_capacity, 0)) {}
  BasicSecretString& operator=(BasicSecretString&& other) noexcept {
    if (this != &other) {
      Release();
      m_p = std::exchange(other.m_p, nullptr);
      m_size = std::exchange(other.m_size, 0);
      m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
  }
  ~BasicSecretString() { Release(); }

  // Replaces the contents with n characters at p (a null p is taken as
  // empty). The old contents are wiped first, whether or not the block is
  // reused.
  BasicSecretString& assign(const CharT* p, std::size_t n) {
    if (p == nullptr) n = 0;
    if (n == 0) {
      clear();
      return *this;
    }
    if (n + 1 > m_capacity) {
      CharT* pNew = Allocator().allocate(n + 1);
      Release();
      m_p = pNew;
      m_capacity = n + 1;
    } else {
      WipeMemory(m_p, m_capacity * sizeof(CharT));
    }
    for (std::size_t i = 0; i < n; ++i) m_p[i] = p[i];
    m_p[n] = CharT();
    m_size = n;
    return *this;
  }

  // Wipes and releases the block.
  void clear() noexcept { Release(); }

  const CharT* data() const noexcept { return m_p != nullptr ? m_p : Empty(); }
  const CharT* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return m_size; }
  std::size_t length() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }

  friend bool operator==(const BasicSecretString& a, const BasicSecretString& b) noexcept {
    if (a.m_size != b.m_size) return false;
    for (std::size_t i = 0; i < a.m_size; ++i)
      if (a.m_p[i] != b.m_p[i]) return false;
    return true;
  }
  friend bool operator!=(const BasicSecretString& a, const BasicSecretString& b) noexcept { return !(a == b); }

 private:
  using Allocator = WipingAllocator<CharT>;
  static const CharT* Empty() noexcept {
    static const CharT kEmpty[1] = {CharT()};
    return kEmpty;
  }
  void Release() noexcept {
    if (m_p != nullptr) Allocator().deallocate(m_p, m_capacity);
    m_p = nullptr;
    m_size = 0;
    m_capacity = 0;
  }

  CharT* m_p = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;  // characters in the block, terminator included
};

using SecretString = BasicSecretString<char>;
using SecretU16String = BasicSecretString<char16_t>;

}  // namespace paxlet

#endif  // PAXLET_SECRET_H
