// The providers the system knows: built-in software providers, then those
// listed in <profile>/providers.ini, in file order:
//
//   [Paxlet UKey SM2 Provider]
//   kind=token                 ; software | token
//   type=1                     ; provider type (PROV_RSA_FULL)
//   impl=removable             ; hardware | software | removable
//   module=/usr/lib/x86_64-linux-gnu/paxlet/libORVA_UKEY_P11.so
//   token=ORVA UKey            ; optional: the token label to use
//   login=auto                 ; auto | protected | marker
//
// Software providers keep key pairs in <profile>/keys/<provider>/<container>/
// as exchange.pem / signature.pem (mode 0600), with the pair's certificate in
// exchange.cer / signature.cer when it is kept in the container.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paxlet/OpenSslTypes.h"
#include "paxlet/Result.h"

namespace paxlet {

enum class ProviderKind { Software, Token };
enum class TokenLogin { Auto, Protected, Marker };

struct ProviderInfo {
  std::string strName;
  ProviderKind kind = ProviderKind::Software;
  DWORD dwType = 1;
  DWORD dwImpType = 2;  // CRYPT_IMPL_SOFTWARE
  std::string strModule;
  std::string strTokenLabel;
  TokenLogin login = TokenLogin::Auto;
  bool bBuiltIn = false;
};

// The software provider paxlet-store uses when none is named.
extern const char* const kDefaultSoftwareProvider;

// Parses providers.ini text. Unknown keys, sections without a name and
// entries with bad values are skipped; each one skipped is described in
// warnings (one line each). A later section of the same name is ignored.
std::vector<ProviderInfo> ParseProvidersIni(const std::string& text, std::vector<std::string>* pWarnings);
std::string FormatProvidersIni(const std::vector<ProviderInfo>& providers);
// True when the name can be written as a section name.
bool ValidProviderName(const std::string& strName);

// Built-in providers followed by the profile's providers.ini (read each call,
// so a change takes effect for the next operation).
std::vector<ProviderInfo> InstalledProviders(std::vector<std::string>* pWarnings = nullptr);
// NTE_KEYSET_NOT_DEF when no provider has that name (compared exactly).
HRESULT FindProvider(const std::string& strName, ProviderInfo& info);
// Adds or replaces a providers.ini entry (atomically). A built-in name is
// refused with NTE_EXISTS.
HRESULT SaveProvider(const ProviderInfo& info);

// Wipes every PIN a token provider kept. A token provider keeps a PIN its
// token accepted (CryptSetProvParam) in memory and logs the token in with it
// again in later contexts that need the private key; the agent calls this
// when it lets go of its certificate and when it ends.
void ForgetTokenPins();

// Keeps the session of a token provider open while the returned hold lives:
// its login and the key pairs found in it then serve every context of that
// provider, instead of a session, a login and a search per context. The
// session opens at its first use. Null for a provider that is not a token
// provider (or not known).
std::shared_ptr<void> HoldTokenSession(const std::string& strProvider);

// A stamp of what the containers of these providers hold: it stays the same
// while providers.ini and the software providers' key folders stay as they
// are, and moves with any change to them (seen by inotify). 0 when that
// cannot be told: a provider of the list is a token provider (a token can be
// pulled or replaced unseen), the key folders are missing, or they cannot be
// watched. What a caller found in the containers under a stamp other than 0
// may be used again while the stamp stays the same.
uint64_t ContainersStamp(const std::vector<std::string>& providers);
// Stores a key pair, and optionally the pair's certificate, in a software
// provider's container. With bReplace false, a container that already holds
// a different key pair of that kind is refused with NTE_EXISTS, and one that
// holds this very key pair answers S_FALSE (nothing written but the
// certificate): an import cut off after its key was stored can be run again.
// The check and the write are one step under the provider's lock file, so of
// two processes importing into one container only one stores its key.
// Token providers answer E_NOTIMPL: provision tokens with their own tools.
HRESULT ImportKeyPair(const std::string& strProvider, const std::string& strContainer, DWORD dwKeySpec,
                      EVP_PKEY* pPrivateKey, const Bytes* pCertificate, bool bReplace);
// Removes a key pair and its certificate from a software provider's
// container (the container goes with its last pair). A missing pair is not
// an error.
HRESULT DeleteKeyPair(const std::string& strProvider, const std::string& strContainer, DWORD dwKeySpec);
// Sets or clears the certificate kept with an existing key pair.
HRESULT SetContainerCertificate(const std::string& strProvider, const std::string& strContainer, DWORD dwKeySpec,
                                const Bytes* pCertificate);

}  // namespace paxlet
