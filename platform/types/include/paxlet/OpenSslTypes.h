// The platform's names for the OpenSSL owning types (the ones of
// paxlet/OpenSslPtr.h), and a byte buffer that wipes itself, for keys, PINs
// and decrypted key material.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paxlet/OpenSslPtr.h"
#include "paxlet/Secret.h"

namespace paxlet {

using ossl::BioPtr;
using ossl::EvpMdCtxPtr;
using ossl::EvpPkeyCtxPtr;
using ossl::EvpPkeyPtr;
using ossl::X509Ptr;

using Bytes = std::vector<uint8_t>;

// Keys, PINs and decrypted key material (the shared wiping buffer).
using SecureBytes = SecretBytes;

// The DER encoding of a certificate; empty when it cannot be encoded.
Bytes EncodeCertificate(const X509* pCert);
// Parses one certificate as DER; null when the bytes are not exactly one.
X509Ptr DecodeCertificate(const uint8_t* pbData, size_t cbData);

}  // namespace paxlet
