// The guard around every exported C_ function: a C caller must never see a
// C++ exception, so whatever the work throws ends here as a PKCS#11 code.
// Running out of memory is CKR_HOST_MEMORY; anything else is
// CKR_GENERAL_ERROR. The guard logs nothing itself: writing the log may need
// the very memory that just ran out.
#ifndef P11_COMMON_CALLGUARD_H
#define P11_COMMON_CALLGUARD_H

#include <new>

#include "common/Pkcs11.h"

namespace p11 {

template <typename F>
CK_RV Guard(F&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace p11

#endif
