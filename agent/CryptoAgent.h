// CCryptoAgent: the one object through which both front ends reach all
// cryptographic work. It remembers, between calls, the selected signing and
// encryption certificates and the result code of its last operation.
//
// Inputs are zero-terminated UTF-16 texts; string outputs are new BSTRs the
// caller frees with SysFreeString; boolean outputs are VARIANT_BOOL. Every
// output is set to null or VARIANT_FALSE on entry.
#pragma once

#include <memory>

#include "paxlet/Result.h"
#include "paxlet/WinTypes.h"

struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;
struct UNREGISTERED_CERT_CONTEXT;

// One selected certificate, for signing or for encryption: a certificate of
// a store (the RSA family) or the record of a provider's key container (the
// SM2 family), and which of the two is in use. It owns what it holds:
// selecting again, Release and destruction give the earlier one back.
class CSelectedCert final {
 public:
  CSelectedCert() = default;
  ~CSelectedCert();
  CSelectedCert(const CSelectedCert&) = delete;
  CSelectedCert& operator=(const CSelectedCert&) = delete;

  // Nothing selected afterwards.
  void Release();
  // Takes over a reference to a store certificate.
  void SelectStoreCert(PCCERT_CONTEXT pCertContext);
  // Takes over a container record.
  void SelectUnregisteredCert(UNREGISTERED_CERT_CONTEXT* pRecord);

  // A certificate counts as selected when either pointer is set.
  bool IsSelected() const { return m_pCertContext != nullptr || m_pUnregisteredCertContext != nullptr; }
  // The container record is the one in use.
  BOOL IsUnregistered() const { return m_bUnregistered; }
  // The certificate in use (the record's when IsUnregistered()), or null.
  PCCERT_CONTEXT CertContext() const;
  PCCERT_CONTEXT StoreCertContext() const { return m_pCertContext; }
  const UNREGISTERED_CERT_CONTEXT* UnregisteredCertContext() const { return m_pUnregisteredCertContext; }
  // Keeps the session of the selected key's token provider, with its login,
  // until the selection is released or replaced (see docs/signing.md). Does
  // nothing for a key of another provider.
  void HoldKeySession();

 private:
  PCCERT_CONTEXT m_pCertContext = nullptr;
  BOOL m_bUnregistered = 0;
  UNREGISTERED_CERT_CONTEXT* m_pUnregisteredCertContext = nullptr;
  std::shared_ptr<void> m_keySession;
};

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
  virtual HRESULT VerifyMsgSignaturePKCS7Detached(LPCWSTR bstrSignature, LPCWSTR bstrSourceMsg, VARIANT_BOOL* pbResult);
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
  virtual HRESULT SymDecryptMessage(LPCWSTR bstrEncryptedMsg, LPCWSTR bstrSymAlg, LPCWSTR bstrKey, BSTR* pbstrMessage);
  virtual HRESULT SymEncryptFile(LPCWSTR bstrSourceFile, LPCWSTR bstrSymAlg, LPCWSTR bstrKey, LPCWSTR bstrEncryptedFile,
                                 VARIANT_BOOL* pbResult);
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

  DWORD m_dwLastError = 0;
  // The signing selection: the store certificate (m_pSignCertContext), the
  // container record (m_pUnregisteredSignCertContext) and which of the two
  // is in use (m_bSignCertUnregistered), kept together.
  CSelectedCert m_SignCert;
  // The encryption certificate, the same for m_pEncryptCertContext,
  // m_pUnregisteredEncryptCertContext and m_bEncryptCertUnregistered: RSA
  // certificates as store certificates, SM2 ones as records.
  CSelectedCert m_EncryptCert;
};
