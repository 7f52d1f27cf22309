// The platform's names for the OpenSSL owning types (the ones of
// paxlet/OpenSslPtr.h), and a byte buffer that wipes itself, for keys, PINs
// and decrypted key material.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paxlet/OpenSslPtr.h"

namespace paxlet {

using ossl::BioPtr;
using ossl::EvpMdCtxPtr;
using ossl::EvpPkeyCtxPtr;
using ossl::EvpPkeyPtr;
using ossl::X509Ptr;

using Bytes = std::vector<uint8_t>;

// A byte buffer whose contents are cleansed before its memory is given back.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t size) : m_data(size) {}
  SecureBytes(const uint8_t* data, size_t size) : m_data(data, data + size) {}
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& other) noexcept : m_data(std::move(other.m_data)) {}
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  ~SecureBytes() { Wipe(); }

  uint8_t* data() { return m_data.data(); }
  const uint8_t* data() const { return m_data.data(); }
  size_t size() const { return m_data.size(); }
  bool empty() const { return m_data.empty(); }
  void resize(size_t size);  // wipes what it drops or moves
  void assign(const uint8_t* data, size_t size);
  void clear() { Wipe(); }

 private:
  void Wipe();
  std::vector<uint8_t> m_data;
};

// The DER encoding of a certificate; empty when it cannot be encoded.
Bytes EncodeCertificate(const X509* pCert);
// Parses one certificate as DER; null when the bytes are not exactly one.
X509Ptr DecodeCertificate(const uint8_t* pbData, size_t cbData);

}  // namespace paxlet
