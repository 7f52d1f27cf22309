// Installation of the CA chain documents.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64Utility.h"
#include "CertificateChain.h"
#include "CertificateOperations.h"
#include "ChainResources.h"
#include "PluginModule.h"
#include "paxlet/CryptMsg.h"
#include "paxlet/Trace.h"
#include "paxlet/Utf.h"
#include "paxlet/WinReg.h"

// A Windows error number, 0x714; NormalizeResultCode makes it 0x80070714, the code every failed
// resource lookup below returns.
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;

namespace {

// These deleters let unique_ptr free the parsed document, close registry keys and close the
// message on every return path.
struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

struct RegKeyClose {
  void operator()(HKEY h) const { RegCloseKey(h); }
};
using RegKeyPtr = std::unique_ptr<RegKeyHandle, RegKeyClose>;

struct CryptMsgClose_ {
  void operator()(HCRYPTMSG h) const { CryptMsgClose(h); }
};

// One root certificate of a document, read and checked.
struct RegisteredCertificate {
  // Registry path below HKEY_LOCAL_MACHINE under which the certificate's key is created.
  std::u16string strImportPath;
  // Name of that key; it must equal the certificate's SHA-1 thumbprint in uppercase hex.
  std::u16string strEntryPoint;
  // Decoded content in the store's serialized form, written unchanged as the value Blob.
  std::vector<BYTE> blob;
};

HRESULT LoadXMLDom(const BYTE* pbData, size_t cbData, XmlDocPtr& doc) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(pbData != nullptr, E_INVALIDARG, "Check parameters");
  // Sizes from 1 byte up to just under 64 MiB (67,108,864 bytes) are accepted, which also keeps
  // the int cast below in range.
  CHECK_RESULT(cbData > 0 && cbData < (64u << 20), E_INVALIDARG, "Check the size");
  // The text is taken as UTF-8 whatever its declaration says; no network,
  // no external entities, no messages on standard error.
  doc.reset(xmlReadMemory(reinterpret_cast<const char*>(pbData), static_cast<int>(cbData), nullptr, "UTF-8",
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS));
  CHECK_RESULT(doc != nullptr, ORVA_E_CHAIN_DOCUMENT, "loadXML");
  return hResult;
}

// The document's last top-level node; its name is not checked.
xmlNode* GetXMLRootNode(xmlDoc* doc) {
  // The last top-level node may be something other than the document element, such as a trailing
  // comment; a null document gives null, which the caller reports as ORVA_E_CHAIN_DOCUMENT.
  xmlNode* node = doc ? doc->last : nullptr;
  if (node)
    paxlet::trace::DumpText(__func__, "Root node", 0,
                            reinterpret_cast<const char*>(node->name ? node->name : BAD_CAST ""));
  return node;
}

// The first child whose name contains the text, ignoring case.
HRESULT FindChildNode(xmlNode** ppNode, xmlNode* pParent, const char* pszName) {
  HRESULT hResult = ORVA_OK;
  *ppNode = nullptr;
  CHECK_RESULT(pParent != nullptr, E_INVALIDARG, "NULL == pParentNode");
  for (xmlNode* child = pParent->children; child; child = child->next) {
    // Only element nodes count and the match is a substring, so a search for P7bContent would also
    // accept an element named P7bContentList; the first match in document order wins.
    if (child->type == XML_ELEMENT_NODE && child->name &&
        strcasestr(reinterpret_cast<const char*>(child->name), pszName)) {
      *ppNode = child;
      return hResult;
    }
  }
  // No matching child gives E_INVALIDARG rather than a document error.
  CHECK_RESULT(false, E_INVALIDARG, "NULL == pChildNode");
}

std::string GetNodeValue(xmlNode* node) {
  // The content is the text of the node and all its descendants joined; no content gives an empty
  // string.
  xmlChar* text = xmlNodeGetContent(node);
  std::string value = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return value;
}

std::vector<xmlNode*> ElementChildren(xmlNode* node) {
  // Only element children are kept, so comments or text between elements do not shift the
  // positions read by index below.
  std::vector<xmlNode*> children;
  for (xmlNode* child = node->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  return children;
}

HRESULT DecodeBase64Text(const std::string& strText, std::vector<BYTE>& out) {
  HRESULT hResult = ORVA_OK;
  BYTE* pbData = nullptr;
  size_t cbData = 0;
  CHECK_HR(Base64DecodeEx(&pbData, &cbData, strText.c_str(), static_cast<int64_t>(strText.size())), "Base64DecodeEx");
  // The decoder allocates the output; owning it here frees it once it has been copied into out.
  std::unique_ptr<BYTE[]> owned(pbData);
  out.assign(pbData, pbData + cbData);
  return hResult;
}

// Import path, entry point and content of one certificate, checked: the
// content must be a certificate as the store keeps it, named by its own
// thumbprint.
HRESULT GetRegisteredCertificateInfoNode(xmlNode* pCertNode, RegisteredCertificate& info) {
  HRESULT hResult = ORVA_OK;
  std::vector<xmlNode*> children = ElementChildren(pCertNode);
  // At least three element children are required, read by position: import path, entry point,
  // content; any further ones are ignored.
  CHECK_RESULT(children.size() > 2, ORVA_E_CHAIN_DOCUMENT, "the number of RegeditInfo Child Node is error!");
  info.strImportPath = paxlet::Utf8ToUtf16(GetNodeValue(children[0]));
  info.strEntryPoint = paxlet::Utf8ToUtf16(GetNodeValue(children[1]));
  CHECK_RESULT(!info.strImportPath.empty() && !info.strEntryPoint.empty(), ORVA_E_CHAIN_DOCUMENT,
               "empty ImportPath or EntryPoint");
  CHECK_HR(DecodeBase64Text(GetNodeValue(children[2]), info.blob), "Decode Content");
  const void* pvContext = nullptr;
  // With no store given, the element is parsed into a standalone context, and the flag accepts
  // only a certificate element, so other content fails as a document error.
  CHECK_RESULT(CertAddSerializedElementToStore(nullptr, info.blob.data(), static_cast<DWORD>(info.blob.size()), 0, 0,
                                               CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr, &pvContext),
               ORVA_E_CHAIN_DOCUMENT, "CertAddSerializedElementToStore");
  paxlet::CertContextRef cert(static_cast<PCCERT_CONTEXT>(pvContext));
  BYTE sha1[20];
  DWORD cbSha1 = sizeof sha1;
  CHECK_RESULT(CertGetCertificateContextProperty(cert.Get(), CERT_SHA1_HASH_PROP_ID, sha1, &cbSha1),
               paxlet::LastErrorResult(), "CertGetCertificateContextProperty");
  std::u16string thumbprint;
  static const char16_t kHex[] = u"0123456789ABCDEF";
  // Each of the 20 hash bytes gives two uppercase hex digits, high nibble first: 0x3A gives "3A",
  // 40 characters in all.
  for (BYTE b : sha1) {
    thumbprint += kHex[b >> 4];
    thumbprint += kHex[b & 15];
  }
  // The comparison is exact, so a lowercase entry point is refused even when the hash matches.
  CHECK_RESULT(thumbprint == info.strEntryPoint, ORVA_E_CHAIN_DOCUMENT, "EntryPoint != thumbprint of Content");
  return hResult;
}

HRESULT ParseRootCACertificateNode(xmlNode* pNode, std::vector<RegisteredCertificate>& certs) {
  HRESULT hResult = ORVA_OK;
  // Every element child is one certificate; the first bad one stops the parse, and since nothing
  // has been written yet the document installs nothing.
  for (xmlNode* child : ElementChildren(pNode)) {
    RegisteredCertificate info;
    paxlet::trace::DumpText(__func__, "Certificate", static_cast<int>(certs.size()), GetNodeValue(child));
    CHECK_HR(GetRegisteredCertificateInfoNode(child, info), "GetRegisteredCertificateInfoNode");
    certs.push_back(std::move(info));
  }
  return hResult;
}

HRESULT RegWriteBinaryValue(const std::u16string& strPath, const std::u16string& strKey,
                            const std::vector<BYTE>& data) {
  HRESULT hResult = ORVA_OK;
  HKEY hParent = nullptr;
  // The import path exists on every system the documents were written for;
  // a fresh machine folder here has to have it made.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, strPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &hParent, nullptr);
  // RegCreateKeyEx opens the path when it exists and makes it otherwise; the handle is owned at
  // once so it closes on every return, and stays null after a failure.
  RegKeyPtr parent(hParent);
  CHECK_RESULT(status == ERROR_SUCCESS, NormalizeResultCode(status), "RegCreateKeyEx ImportPath");
  HKEY hEntry = nullptr;
  status = RegCreateKeyExW(hParent, strKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           &hEntry, nullptr);
  RegKeyPtr entry(hEntry);
  CHECK_RESULT(status == ERROR_SUCCESS, NormalizeResultCode(status), "RegCreateKeyEx EntryPoint");
  // An existing Blob value is replaced; the size fits a DWORD because the whole document is under
  // 64 MiB.
  status = RegSetValueExW(hEntry, u"Blob", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  CHECK_RESULT(status == ERROR_SUCCESS, NormalizeResultCode(status), "RegSetValueEx");
  return hResult;
}

HRESULT WriteCertificatetoRegistry(const RegisteredCertificate& info) {
  HRESULT hResult = ORVA_OK;
  CHECK_HR(RegWriteBinaryValue(info.strImportPath, info.strEntryPoint, info.blob), "RegWriteBinaryValue");
  return hResult;
}

// The bundle as a read-only store of its certificates.
HRESULT ImportP7bCertificatestoStore(const std::vector<BYTE>& data, paxlet::CertStoreRef& store) {
  HRESULT hResult = ORVA_OK;
  CHECK_RESULT(!data.empty(), E_INVALIDARG, "0 == cbData");
  std::unique_ptr<CryptMsgHandle, CryptMsgClose_> msg(
      CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
  HCRYPTMSG hMsg = msg.get();
  CHECK_RESULT(hMsg != nullptr, paxlet::LastErrorResult(), "CryptMsgOpenToDecode");
  CHECK_RESULT(CryptMsgUpdate(hMsg, data.data(), static_cast<DWORD>(data.size()), TRUE), paxlet::LastErrorResult(),
               "CryptMsgUpdate");
  DWORD dwType = 0, cbType = sizeof dwType;
  // Only a signed message is accepted, the form that carries a certificate bundle; any other type,
  // or a failed query, gives CRYPT_E_INVALID_MSG_TYPE.
  CHECK_RESULT(CryptMsgGetParam(hMsg, CMSG_TYPE_PARAM, 0, &dwType, &cbType) && dwType == CMSG_SIGNED,
               CRYPT_E_INVALID_MSG_TYPE, "CMSG_SIGNED != dwType");
  store.Reset(CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, hMsg));
  CHECK_RESULT(store, paxlet::LastErrorResult(), "CertOpenStore");
  return hResult;
}

bool SameBytes(const paxlet::ByteView& a, const paxlet::ByteView& b) {
  // Equal only when lengths match and the bytes are identical; two empty views compare equal.
  return a.cb == b.cb && std::memcmp(a.pb, b.pb, a.cb) == 0;
}

HRESULT AddCACertficatetoStore(HCERTSTORE hBundle) {
  HRESULT hResult = ORVA_OK;
  // Opened without the open-existing flag, so the machine's CA store is made when absent.
  paxlet::CertStoreRef store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                           CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA"));
  CHECK_RESULT(store, paxlet::LastErrorResult(), "CertOpenStore CA");
  PCCERT_CONTEXT pCert = nullptr;
  // Each call frees the context passed in as the previous one, so the continue paths need no free,
  // while the early returns free the current context themselves.
  while ((pCert = CertEnumCertificatesInStore(hBundle, pCert)) != nullptr) {
    WCHAR* pwszSubject = nullptr;
    DWORD cchSubject = 0;
    // A subject that cannot be read aborts the loop; certificates added before it stay in the
    // store.
    hResult = QueryCertContextInfo(&cchSubject, &pwszSubject, pCert, CERTINFO_SUBJECT_DN);
    std::unique_ptr<WCHAR[]> subject(pwszSubject);
    if (FAILED(hResult)) {
      CertFreeCertificateContext(pCert);
      TRACE_FAIL("QueryCertContextInfo", hResult, "FAILED(hResult)");
      return hResult;
    }
    paxlet::trace::DumpText(__func__, "Subject", 0, std::u16string_view(subject.get()));
    const paxlet::CertFields* fields = paxlet::CertContextFields(pCert);
    // The names are compared byte for byte, so any certificate whose issuer and subject names
    // match is skipped, whatever key signed it.
    if (SameBytes(fields->issuer, fields->subject)) continue;  // self-signed: roots go to the registry
    if (!CertAddCertificateContextToStore(store.Get(), pCert, CERT_STORE_ADD_NEW, nullptr)) {
      hResult = paxlet::LastErrorResult();
      // CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS when the same certificate is already present;
      // that counts as success, so running the install again changes nothing.
      if (hResult == CRYPT_E_EXISTS) {
        hResult = ORVA_OK;
        continue;
      }
      CertFreeCertificateContext(pCert);
      TRACE_FAIL("CertAddCertificateContextToStore", hResult, "FALSE == bResult");
      return hResult;
    }
  }
  return ORVA_OK;
}

HRESULT ImportCertChainfromXMLDOMDoc(xmlDoc* doc) {
  HRESULT hResult = ORVA_OK;
  xmlNode* pRoot = GetXMLRootNode(doc);
  CHECK_RESULT(pRoot != nullptr, ORVA_E_CHAIN_DOCUMENT, "NULL == pRootNode");

  xmlNode* pRootCA = nullptr;
  // Roots are read and checked first, then the bundle is decoded and opened; no write happens
  // until both have succeeded.
  CHECK_HR(FindChildNode(&pRootCA, pRoot, "RootCACertificate"), "FindChildNode RootCACertificate");
  std::vector<RegisteredCertificate> roots;
  CHECK_HR(ParseRootCACertificateNode(pRootCA, roots), "ParseRootCACertificateNode");

  xmlNode* pBundle = nullptr;
  CHECK_HR(FindChildNode(&pBundle, pRoot, "P7bContent"), "FindChildNode P7bContent");
  std::vector<BYTE> bundle;
  CHECK_HR(DecodeBase64Text(GetNodeValue(pBundle), bundle), "Decode P7bContent");
  paxlet::CertStoreRef bundleStore;
  CHECK_HR(ImportP7bCertificatestoStore(bundle, bundleStore), "ImportP7bCertificatestoStore");

  // The whole document has been read: now write.
  for (const RegisteredCertificate& root : roots)
    CHECK_HR(WriteCertificatetoRegistry(root), "WriteCertificatetoRegistry");
  // Intermediates are added only after every root was written; a failed root write skips them,
  // though roots already written stay.
  CHECK_HR(AddCACertficatetoStore(bundleStore.Get()), "AddCACertficatetoStore");
  return hResult;
}

}  // namespace

HRESULT LoadModuleResource(HMODULE hModule, int nResourceId, std::string& strData) {
  HRESULT hResult = ORVA_OK;
  // Only the plug-in's own module is accepted; any other handle, null included, gives 0x80070714.
  CHECK_RESULT(hModule != nullptr && hModule == g_hPluginModule, NormalizeResultCode(ERROR_RESOURCE_DATA_NOT_FOUND),
               "FindResource");
  for (size_t i = 0; i < g_nModuleResources; ++i) {
    const MODULE_RESOURCE& res = g_ModuleResources[i];
    // Linear search by number; the type must be exactly CERTIFICATE, case included, and an entry
    // of zero length counts as not found.
    if (res.nId == nResourceId && std::strcmp(res.pszType, "CERTIFICATE") == 0) {
      CHECK_RESULT(res.cbData > 0, NormalizeResultCode(ERROR_RESOURCE_DATA_NOT_FOUND), "SizeofResource");
      strData.assign(reinterpret_cast<const char*>(res.pbData), res.cbData);
      return hResult;
    }
  }
  CHECK_RESULT(false, NormalizeResultCode(ERROR_RESOURCE_DATA_NOT_FOUND), "FindResource");
}

HRESULT ImportCertificateChainfromBlobData(const BYTE* pbData, size_t cbData) {
  TraceHelper trace(__func__);
  HRESULT hResult = ORVA_OK;
  XmlDocPtr doc;
  // The document is freed when doc leaves scope, after the import has finished with its nodes.
  CHECK_HR(LoadXMLDom(pbData, cbData, doc), "LoadXMLDom");
  CHECK_HR(ImportCertChainfromXMLDOMDoc(doc.get()), "ImportCertChainfromXMLDOMDoc");
  return hResult;
}

HRESULT ImportCertificateChainfromResoure(int nResourceId) {
  // Any id other than the operation chain is labeled as the test chain in the trace.
  TraceHelper trace(nResourceId == IDR_CHAIN_RSA_OPERATION ? "ImportCertificateChainfromResoure(RSA Operation)"
                                                           : "ImportCertificateChainfromResoure(RSA Test)");
  HRESULT hResult = ORVA_OK;
  std::string strDocument;
  CHECK_HR(LoadModuleResource(g_hPluginModule, nResourceId, strDocument), "LoadModuleResource");
  CHECK_HR(ImportCertificateChainfromBlobData(reinterpret_cast<const BYTE*>(strDocument.data()), strDocument.size()),
           "ImportCertificateChainfromBlobData");
  return hResult;
}

void InstallCertificateChains() {
  TraceHelper trace("NP_Install");
  // Withdrawn certificates are removed before the current chains are installed, and each step runs
  // whatever the previous one returned.
  HRESULT hResult = DeleteRSADiscardCert();
  if (FAILED(hResult)) TRACE_FAIL("DeleteRSADiscardCert", hResult, "FAILED(hResult)");
  hResult = DeleteSM2DiscardCert();
  if (FAILED(hResult)) TRACE_FAIL("DeleteSM2DiscardCert", hResult, "FAILED(hResult)");
  // The operation chain is installed before the test chain; both come from resources of this
  // module.
  hResult = ImportCertificateChainfromResoure(IDR_CHAIN_RSA_OPERATION);
  if (FAILED(hResult)) TRACE_FAIL("ImportCertificateChainfromResoure(RSA Operation)", hResult, "FAILED(hResult)");
  hResult = ImportCertificateChainfromResoure(IDR_CHAIN_RSA_TEST);
  if (FAILED(hResult)) TRACE_FAIL("ImportCertificateChainfromResoure(RSA Test)", hResult, "FAILED(hResult)");
}
