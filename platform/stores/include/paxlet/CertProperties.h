// The side file that keeps a stored certificate's properties: UTF-8 lines
// of key=value. Values escape '%', CR and LF as %25, %0D and %0A. Unknown
// keys are ignored so newer versions may add some; a line without '=' or a
// bad number makes the whole file invalid.
//
//   provider=Paxlet Software Provider
//   container=alice
//   provtype=1
//   keyspec=1
//   flags=0
//   friendlyname=Alice (signing)
#pragma once

#include <string>

#include "paxlet/Result.h"

namespace paxlet {

struct CertProperties {
  bool bHasKeyProvInfo = false;
  std::string strProvider;
  std::string strContainer;
  DWORD dwProvType = 1;
  DWORD dwFlags = 0;
  DWORD dwKeySpec = 0;
  bool bHasFriendlyName = false;
  std::string strFriendlyName;

  bool Empty() const { return !bHasKeyProvInfo && !bHasFriendlyName; }
};

// False when the text is not a valid side file (props is then unspecified).
bool ParseCertProperties(const std::string& text, CertProperties& props);
std::string FormatCertProperties(const CertProperties& props);
// Key-provider info needs a provider and a container name and dwKeySpec 1 or 2.
bool ValidCertProperties(const CertProperties& props);

}  // namespace paxlet
