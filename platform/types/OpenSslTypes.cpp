#include "paxlet/OpenSslTypes.h"

#include <openssl/crypto.h>

namespace paxlet {

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    m_data = std::move(other.m_data);
  }
  return *this;
}

void SecureBytes::Wipe() {
  if (!m_data.empty()) OPENSSL_cleanse(m_data.data(), m_data.size());
  m_data.clear();
}

void SecureBytes::resize(size_t size) {
  if (size <= m_data.size()) {
    OPENSSL_cleanse(m_data.data() + size, m_data.size() - size);
    m_data.resize(size);
    return;
  }
  // Growing may move the buffer: copy into a fresh one and wipe the old.
  std::vector<uint8_t> grown(size);
  std::copy(m_data.begin(), m_data.end(), grown.begin());
  Wipe();
  m_data = std::move(grown);
}

void SecureBytes::assign(const uint8_t* data, size_t size) {
  Wipe();
  m_data.assign(data, data + size);
}

Bytes EncodeCertificate(const X509* pCert) {
  Bytes out;
  if (!pCert) return out;
  int n = i2d_X509(pCert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(pCert, &p) != n) out.clear();
  return out;
}

X509Ptr DecodeCertificate(const uint8_t* pbData, size_t cbData) {
  if (!pbData || cbData == 0 || cbData > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = pbData;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cbData)));
  if (cert && p != pbData + cbData) return nullptr;  // trailing bytes: not one certificate
  return cert;
}

}  // namespace paxlet
