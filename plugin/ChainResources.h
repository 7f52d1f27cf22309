// The plug-in's built-in resources: the CA chain documents (resource type
// "CERTIFICATE", numbers 104 and 105) and the tables of withdrawn CA
// certificates. Made at build time by chain/MakeChainResources.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

struct MODULE_RESOURCE {
  const char* pszType;
  int nId;
  const uint8_t* pbData;
  size_t cbData;
};

// One withdrawn CA certificate. Roots (bRoot) carry their SHA-1 thumbprint
// (40 hexadecimal digits); intermediates leave it empty. Serial numbers are
// hexadecimal, most significant digit first; names are X.500 text, most
// specific attribute first.
struct DISCARD_CERT_ENTRY {
  bool bRoot;
  const char16_t* pwszIssuerDN;
  const char16_t* pwszThumbprint;
  const char16_t* pwszSerial;
  const char16_t* pwszSubjectDN;
};

extern const MODULE_RESOURCE g_ModuleResources[];
extern const size_t g_nModuleResources;
extern const DISCARD_CERT_ENTRY g_RSADiscardCerts[9];
extern const DISCARD_CERT_ENTRY g_SM2DiscardCerts[8];
