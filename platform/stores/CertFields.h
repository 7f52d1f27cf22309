// Reading a certificate's selection fields with the DER reader.
#pragma once

#include "paxlet/WinCrypt.h"

namespace paxlet {

// Walks the whole certificate (it must be exactly one DER Certificate) and
// fills the views into pb; false when the structure is not a certificate.
bool ReadCertFields(const uint8_t* pb, size_t cb, CertFields& fields);

}  // namespace paxlet
