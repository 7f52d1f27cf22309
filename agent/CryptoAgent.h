// CCryptoAgent: the one object through which both front ends reach all
// cryptographic work. It remembers, between calls, the selected signing and
// encryption certificates and the result code of its last operation.
//
// Inputs are zero-terminated UTF-16 texts; string outputs are new BSTRs the
// caller frees with SysFreeString; boolean outputs are VARIANT_BOOL. Every
// output is set to null or VARIANT_FALSE on entry.
#pragma once

#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;
struct UNREGISTERED_CERT_CONTEXT;

class CCryptoAgent final {
 public:
  CCryptoAgent();
  ~CCryptoAgent();
  CCryptoAgent(const CCryptoAgent&) = delete;
  CCryptoAgent& operator=(const CCryptoAgent&) = delete;

  // The 19 operations, in their fixed order.
  virtual HRESULT SelectSignCert(LPCWSTR bstrSubjectDNFilter, LPCWSTR bstrIssuerDNFilter, LPCWSTR bstrSNFilter,
                                 LPCWSTR bstrCSPNameList, VARIANT_BOOL* pbResult);
  virtual HRESULT GetSignCertInfo(LPCWSTR bstrInfoType, BSTR* pbstrResult);
  virtual HRESULT ValidatePin(LPCWSTR bstrPin, VARIANT_BOOL* pbResult);
  virtual HRESULT SignMsgPKCS7(LPCWSTR bstrSourceData, LPCWSTR bstrHashAlg, VARIANT_BOOL bWithSourceData,
                               BSTR* pbstrSignature);
  virtual HRESULT VerifyMsgSignaturePKCS7Detached(LPCWSTR bstrSignature, LPCWSTR bstrSourceMsg,
                                                  VARIANT_BOOL* pbResult);
  virtual HRESULT SignFilePKCS7Detached(LPCWSTR bstrSourceFile, LPCWSTR bstrHashAlg, BSTR* pbstrSignature);
  virtual HRESULT VerifyFileSignaturePKCS7Detached(LPCWSTR bstrSignature, LPCWSTR bstrSourceFile,
                                                   VARIANT_BOOL* pbResult);
  virtual HRESULT SelectEncryptCert(LPCWSTR bstrSubjectDNFilter, LPCWSTR bstrIssuerDNFilter, LPCWSTR bstrSNFilter,
                                    LPCWSTR bstrCSPNameList, VARIANT_BOOL* pbResult);
  virtual HRESULT SetEncryptCert(LPCWSTR bstrBase64Cert, VARIANT_BOOL* pbResult);
  virtual HRESULT GetEncryptCertInfo(LPCWSTR bstrInfoType, BSTR* pbstrResult);
  virtual HRESULT EncryptMsgCMSEnvelope(LPCWSTR bstrMessage, LPCWSTR bstrEncryptAlg, BSTR* pbstrEnvelope);
  virtual HRESULT DecryptMsgCMSEnvelope(LPCWSTR bstrEnvelope, LPCWSTR bstrCSPNameList, BSTR* pbstrMessage);
  virtual HRESULT GenSymKey(LPCWSTR bstrSymAlg, BSTR* pbstrKey);
  virtual HRESULT SymEncryptMessage(LPCWSTR bstrSourceMsg, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                    BSTR* pbstrEncryptedMsg);
  virtual HRESULT SymDecryptMessage(LPCWSTR bstrEncryptedMsg, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                    BSTR* pbstrMessage);
  virtual HRESULT SymEncryptFile(LPCWSTR bstrSourceFile, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                 LPCWSTR bstrEncryptedFile, VARIANT_BOOL* pbResult);
  virtual HRESULT SymDecryptFile(LPCWSTR bstrEncryptedFile, LPCWSTR bstrSymAlg, LPCWSTR bstrKey,
                                 LPCWSTR bstrDecryptedFile, VARIANT_BOOL* pbResult);
  virtual HRESULT GetSealImage(LPCWSTR bstrPKCS11Module, BSTR* pbstrSealImage);
  virtual HRESULT GetLastErrorDesc(BSTR* pbstrDescription);

  DWORD LastError() const { return m_dwLastError; }

 private:
  // Stores the final code of an operation, whatever the exit path.
  class LastErrorScope {
   public:
    LastErrorScope(DWORD& dwTarget, const HRESULT& hResult) : m_dwTarget(dwTarget), m_hResult(hResult) {}
    ~LastErrorScope() { m_dwTarget = static_cast<DWORD>(m_hResult); }

   private:
    DWORD& m_dwTarget;
    const HRESULT& m_hResult;
  };

  // Frees the signing selection: nothing selected afterwards.
  void ReleaseSignCert();
  // Frees the encryption certificate: none set afterwards.
  void ReleaseEncryptCert();
  // The encryption certificate, SM2 or RSA; null when none is set.
  PCCERT_CONTEXT EncryptCertContext() const;

  DWORD m_dwLastError = 0;
  PCCERT_CONTEXT m_pSignCertContext = nullptr;
  PCCERT_CONTEXT m_pEncryptCertContext = nullptr;
  BOOL m_bSignCertUnregistered = 0;
  BOOL m_bEncryptCertUnregistered = 0;
  UNREGISTERED_CERT_CONTEXT* m_pUnregisteredSignCertContext = nullptr;
  UNREGISTERED_CERT_CONTEXT* m_pUnregisteredEncryptCertContext = nullptr;
};
