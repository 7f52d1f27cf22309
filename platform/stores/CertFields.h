// Reading a certificate's selection fields with the DER reader.
#pragma once

#include <string>

#include "paxlet/DerReader.h"
#include "paxlet/WinCrypt.h"

namespace paxlet {

// Walks the whole certificate (it must be exactly one DER Certificate) and
// fills the views into pb; false when the structure is not a certificate.
bool ReadCertFields(const uint8_t* pb, size_t cb, CertFields& fields);

// The dotted text of an OBJECT IDENTIFIER element; empty when it is not one.
std::string OidText(const DerElement& oid);

}  // namespace paxlet
