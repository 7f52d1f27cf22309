// PaxletHost: the browser starts it for one native-messaging connection and
// keeps it while the page's extension holds the port.
#include <malloc.h>

#include <csignal>
#include <new>

#include "CryptoAgent.h"
#include "FrontEnd.h"
#include "IOStream.h"
#include "PaxletHost.h"
#include "nmMessageSigning.h"
#include "paxlet/Messages.h"
#include "paxlet/Trace.h"

namespace {
void ModuleAnchor() {}
}  // namespace

int main() {
  paxlet::trace::Register();
  paxlet::SetStringTableVariant(paxlet::StringTableVariant::Host);
  SetHostProgram(1);
  // A browser that closes the port while we write must not kill us
  // mid-frame; the next read then sees the end of input.
  std::signal(SIGPIPE, SIG_IGN);
  // Requests of a megabyte come one after another: keep such blocks in the
  // heap for reuse instead of mapping and faulting in fresh pages each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);

  int nExitCode = 0;
  g_hInstance = paxlet::ModuleHandleOf(reinterpret_cast<const void*>(&ModuleAnchor));
  if (!g_hInstance) {
    TRACE_FAIL_N("Get module handle", 0, "NULL == g_hInstance");
  } else if (!(g_pobjCryptoAgent = new (std::nothrow) CCryptoAgent())) {
    TRACE_FAIL_N("Create agent", 0, "NULL == g_pobjCryptoAgent");
  } else if ((nExitCode = SetTranslationMode()) != 0) {
    TRACE_FAIL_N("SetTranslationMode", nExitCode, "0 != nResult");
  } else {
    nExitCode = MsgHandleProc();
    if (nExitCode == 0) {
      TRACE_OK_N("MsgHandleProc");
    } else {
      TRACE_FAIL_N("MsgHandleProc", nExitCode, "0 != nResult");
    }
  }

  delete g_pobjCryptoAgent;
  g_pobjCryptoAgent = nullptr;
  paxlet::trace::Unregister();
  return nExitCode;
}
