/*
 * Implements the agent's symmetric message operations and a Triple-DES key parity check. GenSymKey
 * produces random key material as text of two characters per octet. SymEncryptMessage and
 * SymDecryptMessage turn that text back into material with ConvertSymKeyText, choose SM4 or
 * Triple-DES with SelectSymCipher, and run RunMessageCipher. They also convert between UTF-8
 * message text, Base64 and BSTRs. Each operation stores its final code in m_dwLastError through
 * LastErrorScope.
 */
#include "MessageEncryption.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>

#include "Base64Utility.h"
#include "CryptoAgent.h"
#include "DataEncryption.h"
#include "Misc.h"
#include "NotBuilt.h"
#include "RSADataEncryption.h"
#include "paxlet/LastError.h"
#include "paxlet/Utf.h"

namespace {

// Encrypts or decrypts a buffer with the selected cipher: SM4 through the
// SM4-CBC routines, Triple-DES through SymEncrypt / SymDecrypt. A -1 from
// them becomes 6000 or 6001; any other failure is normalised.
HRESULT RunMessageCipher(const SYM_KEY_SELECTION& sel, bool bEncrypt, const BYTE* pbIn, DWORD cbIn, BYTE** ppbOut,
                         DWORD* pcbOut) {
  HRESULT hResult = ORVA_OK;
  // The cipher is chosen by key length alone: SM4_KEY_SIZE means SM4, and any other length means
  // Triple-DES.
  if (sel.cbKey == SM4_KEY_SIZE) {
    hResult = bEncrypt ? SM4_Encrypt_CBC(sel.pbIV, sel.pbKey, pbIn, cbIn, ppbOut, pcbOut)
                       : SM4_Decrypt_CBC(sel.pbIV, sel.pbKey, pbIn, cbIn, SM4_BLOCK_SIZE, sel.cbKey, ppbOut, pcbOut);
  } else {
    hResult = bEncrypt ? SymEncrypt(sel.pbKey, pbIn, cbIn, sel.pbIV, ppbOut, pcbOut)
                       : SymDecrypt(sel.pbKey, pbIn, cbIn, sel.pbIV, ppbOut, pcbOut);
  }
  if (hResult == -1) hResult = bEncrypt ? ERROR_ENCRYPTION_FAILED : ERROR_DECRYPTION_FAILED;
  hResult = NormalizeResultCode(hResult);
  CHECK_HR(hResult, bEncrypt ? "Encrypt the message" : "Decrypt the message");
  return hResult;
}

}  // namespace

HRESULT CheckDES3Key(const BYTE* pbKey) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbKey, E_INVALIDARG, "Check parameters");
  // Folding the octet onto itself leaves the parity of all eight bits in bit 0. Example: 0x01 has
  // one set bit and passes, while 0x03 folds to 0x02, which is even, and fails with
  // ORVA_E_INVALID_KEY_ALG.
  for (DWORD i = 0; i < DES3_KEY_SIZE; ++i) {
    BYTE by = pbKey[i];
    by ^= by >> 4;
    by ^= by >> 2;
    by ^= by >> 1;
    CHECK_RESULT(by & 1, ORVA_E_INVALID_KEY_ALG, "Check odd parity of every key octet");
  }
  return hResult;
}


// The certificate-based encryption operations each pass their output to PAXLET_NOT_BUILT.
HRESULT CCryptoAgent::SelectEncryptCert(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, VARIANT_BOOL* pbResult) {
  PAXLET_NOT_BUILT(pbResult);
}

HRESULT CCryptoAgent::SetEncryptCert(LPCWSTR, VARIANT_BOOL* pbResult) { PAXLET_NOT_BUILT(pbResult); }

HRESULT CCryptoAgent::GetEncryptCertInfo(LPCWSTR, BSTR* pbstrResult) { PAXLET_NOT_BUILT(pbstrResult); }

HRESULT CCryptoAgent::EncryptMsgCMSEnvelope(LPCWSTR, LPCWSTR, BSTR* pbstrEnvelope) {
  PAXLET_NOT_BUILT(pbstrEnvelope);
}

HRESULT CCryptoAgent::DecryptMsgCMSEnvelope(LPCWSTR, LPCWSTR, BSTR* pbstrMessage) { PAXLET_NOT_BUILT(pbstrMessage); }

HRESULT CCryptoAgent::GenSymKey(LPCWSTR bstrSymAlg, BSTR* pbstrKey) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  // Declared before any check, so every exit, early or not, records hResult in m_dwLastError.
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbstrKey);
  CHECK_RESULT(pbstrKey != nullptr, E_POINTER, "Check parameters");
  CHECK_RESULT(HasText(bstrSymAlg), E_INVALIDARG, "Check parameters");
  const std::string strAlg = ToUtf8(bstrSymAlg);
  paxlet::SecureBytes material(SYM_KEY_MATERIAL_SIZE);
  // Names match case-insensitively, so sm4 and 3des are accepted and anything else is
  // E_INVALIDARG. For 3DES only the first DES3_IV_SIZE octets come from RAND_bytes and
  // GenerateSymKey writes the key after them; SM4 draws all its material from RAND_bytes.
  if (strcasecmp(strAlg.c_str(), "3DES") == 0) {
    // On a RAND_bytes failure the code is the last error if one is set, else -1, normalised either
    // way.
    CHECK_RESULT(RAND_bytes(material.data(), DES3_IV_SIZE) == 1, NormalizeResultCode(GetLastError() ? GetLastError() : -1),
                 "RAND_bytes");
    CHECK_HR(GenerateSymKey(material.data() + DES3_IV_SIZE), "GenerateSymKey");
  } else if (strcasecmp(strAlg.c_str(), "SM4") == 0) {
    CHECK_RESULT(RAND_bytes(material.data(), SYM_KEY_MATERIAL_SIZE) == 1,
                 NormalizeResultCode(GetLastError() ? GetLastError() : -1), "RAND_bytes");
  } else {
    CHECK_RESULT(false, E_INVALIDARG, "Invalid symmetrical encrypt algorithm.");
  }
  WCHAR* pwszText = nullptr;
  CHECK_HR(ConvertBinaryDataToString(&pwszText, SYM_KEY_MATERIAL_SIZE, material.data(), 0), "ConvertBinaryDataToString");
  std::unique_ptr<WCHAR[]> text(pwszText);
  *pbstrKey = SysAllocStringLen(pwszText, 2 * SYM_KEY_MATERIAL_SIZE);
  OPENSSL_cleanse(pwszText, 2 * SYM_KEY_MATERIAL_SIZE * sizeof(WCHAR));
  CHECK_RESULT(*pbstrKey != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}

HRESULT CCryptoAgent::SymEncryptMessage(LPCWSTR bstrSourceMsg, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                        BSTR* pbstrEncryptedMsg) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbstrEncryptedMsg);
  CHECK_RESULT(pbstrEncryptedMsg != nullptr, E_POINTER, "Check parameters");
  // The key text must have exactly SYM_KEY_TEXT_LENGTH characters, the form that GenSymKey
  // produces.
  CHECK_RESULT(HasText(bstrSourceMsg) && HasText(bstrSymAlg) && HasText(bstrKey) &&
                   wcslen16(bstrKey) == SYM_KEY_TEXT_LENGTH,
               E_INVALIDARG, "Check parameters");
  paxlet::SecureBytes material;
  CHECK_HR(ConvertSymKeyText(bstrKey, &material), "ConvertSymKeyText");
  const std::string strMessage = ToUtf8(bstrSourceMsg);
  const std::string strAlg = ToUtf8(bstrSymAlg);
  // Bounds the UTF-8 length to INT32_MAX - 32 octets before it is cast to DWORD for the cipher.
  CHECK_RESULT(strMessage.size() <= INT32_MAX - 32, ORVA_E_DATA_EXCEEDS_LIMIT, "Check message size");
  SYM_KEY_SELECTION sel{};
  CHECK_HR(SelectSymCipher(strAlg.c_str(), material, &sel), "SelectSymCipher");
  BYTE* pbCipher = nullptr;
  DWORD cbCipher = 0;
  CHECK_HR(RunMessageCipher(sel, true, reinterpret_cast<const BYTE*>(strMessage.data()),
                            static_cast<DWORD>(strMessage.size()), &pbCipher, &cbCipher),
           "RunMessageCipher");
  std::unique_ptr<BYTE[]> cipher(pbCipher);
  char* pszBase64 = nullptr;
  size_t cchBase64 = 0;
  // The ciphertext is returned as Base64 without line breaks, widened to UTF-16.
  CHECK_HR(Base64EncodeEx(BASE64_FLAG_NOCRLF, &pszBase64, pbCipher, cbCipher, &cchBase64), "Base64EncodeEx");
  std::unique_ptr<char[]> base64(pszBase64);
  const std::u16string strWide = paxlet::Utf8ToUtf16(std::string_view(pszBase64, cchBase64));
  *pbstrEncryptedMsg = SysAllocStringLen(strWide.data(), static_cast<uint32_t>(strWide.size()));
  CHECK_RESULT(*pbstrEncryptedMsg != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}

HRESULT CCryptoAgent::SymDecryptMessage(LPCWSTR bstrEncryptedMsg, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                        BSTR* pbstrMessage) {
  HRESULT hResult = ORVA_OK;
  TraceHelper trace(__func__);
  LastErrorScope keep(m_dwLastError, hResult);
  ClearOutput(pbstrMessage);
  CHECK_RESULT(pbstrMessage != nullptr, E_POINTER, "Check parameters");
  CHECK_RESULT(HasText(bstrEncryptedMsg) && HasText(bstrSymAlg) && HasText(bstrKey) &&
                   wcslen16(bstrKey) == SYM_KEY_TEXT_LENGTH,
               E_INVALIDARG, "Check parameters");
  paxlet::SecureBytes material;
  CHECK_HR(ConvertSymKeyText(bstrKey, &material), "ConvertSymKeyText");
  const std::string strBase64 = ToUtf8(bstrEncryptedMsg);
  const std::string strAlg = ToUtf8(bstrSymAlg);
  BYTE* pbCipher = nullptr;
  size_t cbCipher = 0;
  // The input is the Base64 text of the ciphertext, as SymEncryptMessage returns it.
  CHECK_HR(Base64DecodeEx(static_cast<int64_t>(strBase64.size()), &pbCipher, strBase64.c_str(), &cbCipher),
           "Base64DecodeEx");
  std::unique_ptr<BYTE[]> cipher(pbCipher);
  CHECK_RESULT(cbCipher <= INT32_MAX - 32, ORVA_E_DATA_EXCEEDS_LIMIT, "Check message size");
  SYM_KEY_SELECTION sel{};
  CHECK_HR(SelectSymCipher(strAlg.c_str(), material, &sel), "SelectSymCipher");
  BYTE* pbPlain = nullptr;
  DWORD cbPlain = 0;
  CHECK_HR(RunMessageCipher(sel, false, pbCipher, static_cast<DWORD>(cbCipher), &pbPlain, &cbPlain),
           "RunMessageCipher");
  std::unique_ptr<BYTE[]> plain(pbPlain);
  // The text ends at its first zero octet, as a C string would.
  const std::string_view strPlain(reinterpret_cast<const char*>(pbPlain), cbPlain);
  // Example: plaintext octets a, b, zero, c, d come back as the text ab.
  const std::u16string strWide = paxlet::Utf8ToUtf16(strPlain.substr(0, strPlain.find('\0')));
  *pbstrMessage = SysAllocStringLen(strWide.data(), static_cast<uint32_t>(strWide.size()));
  CHECK_RESULT(*pbstrMessage != nullptr, E_OUTOFMEMORY, "SysAllocStringLen");
  return hResult;
}
