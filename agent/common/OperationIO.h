// What every agent operation does with its inputs and outputs: required
// texts are checked present and not empty, outputs are cleared first so a
// failure never leaves an earlier value behind.
#pragma once

#include "paxlet/WinTypes.h"

// A required text input: present and not empty. Looks at the first unit
// only: inputs may be megabytes long.
inline bool HasText(LPCWSTR pwsz) { return pwsz != nullptr && pwsz[0] != 0; }

inline void ClearOutput(VARIANT_BOOL* pbResult) {
  if (pbResult) *pbResult = VARIANT_FALSE;
}
inline void ClearOutput(BSTR* pbstrResult) {
  if (pbstrResult) *pbstrResult = nullptr;
}

// For operations whose caller always receives a string: the result, or an
// empty one when the operation failed. Clears the output on construction.
class EmptyStringUnlessSet {
 public:
  explicit EmptyStringUnlessSet(BSTR* pbstr) : m_pbstr(pbstr) { *m_pbstr = nullptr; }
  ~EmptyStringUnlessSet() {
    if (!*m_pbstr) *m_pbstr = SysAllocString(u"");
  }
  EmptyStringUnlessSet(const EmptyStringUnlessSet&) = delete;
  EmptyStringUnlessSet& operator=(const EmptyStringUnlessSet&) = delete;

 private:
  BSTR* m_pbstr;
};
