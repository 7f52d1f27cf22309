// The length contract of every SKF_ call that takes or returns a buffer:
// - an output (buffer, in/out length): a null buffer asks for the size (the
//   length receives what the result needs, success); a length smaller than
//   needed answers SAR_BUFFER_TOO_SMALL with the needed length and nothing is
//   written; otherwise the result is copied and the length receives its size;
// - an input (buffer, length): checked before anything is read, in 64-bit
//   arithmetic, so no sum of lengths wraps; lengths inside a blob never go
//   beyond the length the caller passed.
#ifndef SKF_FRAME_SKFLENGTH_H
#define SKF_FRAME_SKFLENGTH_H

#include <cstdint>
#include <cstring>

#include "skf/SKF.h"

namespace skf {

// The one output rule. cbNeed is the result's size (at most 4 GiB - 1).
inline ULONG PutOutput(const void* pvResult, uint64_t cbNeed, void* pvOut, ULONG* pulOutLen) {
  if (cbNeed > 0xFFFFFFFFu) return SAR_INDATALENERR;
  if (pvOut == nullptr) {
    *pulOutLen = static_cast<ULONG>(cbNeed);
    return SAR_OK;
  }
  if (*pulOutLen < cbNeed) {
    *pulOutLen = static_cast<ULONG>(cbNeed);
    return SAR_BUFFER_TOO_SMALL;
  }
  if (cbNeed > 0) std::memcpy(pvOut, pvResult, static_cast<size_t>(cbNeed));
  *pulOutLen = static_cast<ULONG>(cbNeed);
  return SAR_OK;
}

// The room check alone, for results that are made after it: SAR_OK with
// bProceed false for a size query, SAR_BUFFER_TOO_SMALL (length set) for a
// short buffer, SAR_OK with bProceed true when the result may be written.
inline ULONG CheckOutputRoom(uint64_t cbNeed, const void* pvOut, ULONG* pulOutLen, bool& bProceed) {
  bProceed = false;
  if (cbNeed > 0xFFFFFFFFu) return SAR_INDATALENERR;
  if (pvOut == nullptr || *pulOutLen < cbNeed) {
    ULONG rv = pvOut == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    *pulOutLen = static_cast<ULONG>(cbNeed);
    return rv;
  }
  bProceed = true;
  return SAR_OK;
}

// True when cbField bytes at offset lie inside an input of ulPassed bytes.
inline bool InsideInput(ULONG ulPassed, uint64_t offset, uint64_t cbField) {
  return offset <= ulPassed && cbField <= ulPassed - offset;
}

}  // namespace skf

#endif
