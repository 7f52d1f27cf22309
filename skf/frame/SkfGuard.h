// The C boundary: every SKF_ export is one call of SkfGuard, which logs entry
// and success, and turns anything thrown into a result code so nothing ever
// crosses into the caller (std::bad_alloc -> SAR_MEMORYERR, anything else ->
// SAR_FAIL).
#ifndef SKF_FRAME_SKFGUARD_H
#define SKF_FRAME_SKFGUARD_H

#include <new>

#include "frame/SkfModule.h"

namespace skf {

template <typename F>
ULONG SkfGuard(const char* pszFunction, F&& body) noexcept {
  try {
    CSkfLog& log = Log();
    log.Write(LOG_DEBUG, "%s start...", pszFunction);
    ULONG rv = body();
    if (rv == SAR_OK) {
      log.Write(LOG_DEBUG, "%s end...", pszFunction);
    } else {
      log.Write(LOG_ERROR, "%s failed [%#x]", pszFunction, rv);
    }
    return rv;
  } catch (const std::bad_alloc&) {
    return SAR_MEMORYERR;
  } catch (...) {
    return SAR_FAIL;
  }
}

}  // namespace skf

#define SKF_GUARD(...) ::skf::SkfGuard(__func__, [&]() -> ULONG { __VA_ARGS__ })

#endif
