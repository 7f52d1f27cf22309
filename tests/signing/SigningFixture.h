// A throw-away profile with one RSA store certificate and/or one SM2
// container certificate, selected the way a page selects them, and the
// helpers the signing tests share: DER building, Base64, files and the
// openssl command.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CryptoAgent.h"
#include "Fixture.h"
#include "paxlet/WinTypes.h"
#include "pkitest/Pki.h"

namespace signtest {

constexpr char kSm2Provider[] = "UKey Soft SM2";

// One element: tag, DER length, value.
std::string Tlv(unsigned char tag, const std::string& value);
std::string Bytes(const paxlet::Bytes& bytes);
std::string Base64(const std::string& der);
std::string Unbase64(const std::u16string& text);
std::u16string U16(const std::string& text);
std::string ReadFile(const std::string& path);
// Runs a shell command; its exit status (-1 when it could not run).
int Run(const std::string& command);
// SM2 signature r || s of OpenSSL over SM3(Z || message) with the default ID.
std::string OpenSslSm2Sign(EVP_PKEY* key, const std::string& message);
// OpenSSL's SM2 check of r || s over the message with the default ID.
bool OpenSslSm2Verify(EVP_PKEY* key, const std::string& message, const std::string& raw);

}  // namespace signtest

class SigningTest : public ProfileTest {
 protected:
  // An RSA signing certificate in "MY", its key in the software provider.
  pkitest::Issued AddRsaSigner(const std::string& strCN = "Alice", std::vector<uint8_t> serial = {0x01, 0x23});
  // An SM2 signing certificate kept in a container of kSm2Provider.
  pkitest::Issued AddSm2Signer(const std::string& strCN = "Zhang San",
                               std::vector<uint8_t> serial = {0x00, 0x80, 0xA1});
  // Selects the default RSA signer ("Alice") or SM2 signer ("Zhang San")
  // by its name, so one candidate is left and no dialog is asked for.
  void Select(CCryptoAgent& agent, bool bSm2);
  // Signs through the agent and expects success; the DER of the signature.
  std::string SignMessage(CCryptoAgent& agent, const std::u16string& message, const char16_t* pwszHash = u"SHA-256");
  std::string SignFile(CCryptoAgent& agent, const std::string& path, const char16_t* pwszHash = u"SHA-256");
  HRESULT VerifyMessage(CCryptoAgent& agent, const std::string& der, const std::u16string& message);
  HRESULT VerifyFile(CCryptoAgent& agent, const std::string& der, const std::string& path);
  // A file in the profile folder with the given bytes.
  std::string WriteData(const std::string& name, const std::string& bytes);
};
