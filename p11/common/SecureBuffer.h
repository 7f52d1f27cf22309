// Buffers for PINs and key material: the shared wiping buffer, under the
// names the module uses.
#ifndef P11_COMMON_SECUREBUFFER_H
#define P11_COMMON_SECUREBUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "paxlet/Secret.h"

namespace p11 {

// Growing a SecureBytes reallocates through the wiping allocator, so old
// copies are wiped too.
using SecureBytes = paxlet::SecretBytes;
using Bytes = std::vector<uint8_t>;

inline SecureBytes ToSecure(const uint8_t* p, std::size_t n) { return paxlet::MakeSecretBytes(p, n); }

}  // namespace p11

#endif
