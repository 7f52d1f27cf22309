#include "IOStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "paxlet/Secret.h"
#include "paxlet/Trace.h"

namespace {
// The first piece of a frame read before the buffer grows (doubling).
constexpr size_t kFirstReadChunk = 1 << 16;
FILE* g_pIn = nullptr;
FILE* g_pOut = nullptr;
FILE* In() { return g_pIn ? g_pIn : stdin; }
FILE* Out() { return g_pOut ? g_pOut : stdout; }
}  // namespace

void SetNativeMessagingStreams(FILE* pIn, FILE* pOut) {
  g_pIn = pIn;
  g_pOut = pOut;
}

int SetTranslationMode() {
  // POSIX streams never translate line ends or stop at Ctrl-Z, so both are
  // binary already. A larger output buffer lets a frame leave in one write.
  static char s_outBuffer[1 << 16];
  setvbuf(Out(), s_outBuffer, _IOFBF, sizeof s_outBuffer);
  // Frames are read in whole pieces straight into their buffer; a stream
  // buffer would keep the last frame's bytes (a PIN among them) until the
  // next frame overwrote them.
  setvbuf(In(), nullptr, _IONBF, 0);
  TRACE_OK_N("Set binary mode");
  return 0;
}

int ReadFromNativeMessaging(uint32_t* pnLength, char** ppszMessage, size_t* pnReceived) {
  if (pnReceived) *pnReceived = 0;
  uint8_t header[4] = {0, 0, 0, 0};
  // At the end of input the header stays zero, which means no message.
  (void)fread(header, 1, sizeof header, In());
  const uint32_t n =
      uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
  if (n == 0 || n == 0xFFFFFFFFu) {
    TRACE_OK_N("No message");
    if (ppszMessage) *ppszMessage = nullptr;
    if (pnLength) *pnLength = 0;
    return 0;
  }
  // The buffer grows with what arrives, never ahead of it: a header may
  // announce up to 4 GiB and then the input ends, and that must cost no
  // more than the bytes that came.
  size_t nCapacity = std::min<size_t>(n, kFirstReadChunk);
  char* pszInputMsg = static_cast<char*>(malloc(nCapacity + 1));
  if (!pszInputMsg) {
    TRACE_FAIL_N("New memory", -1, "!pszInputMsg");
    return -1;
  }
  size_t nRead = 0;
  for (;;) {
    nRead += fread(pszInputMsg + nRead, 1, nCapacity - nRead, In());
    if (nRead < nCapacity || nCapacity == n) break;
    // A new block rather than realloc, so the old one can be wiped: the
    // frame may carry a PIN.
    const size_t nGrown = std::min<size_t>(n, nCapacity * 2);
    char* pszGrown = static_cast<char*>(malloc(nGrown + 1));
    if (pszGrown) memcpy(pszGrown, pszInputMsg, nRead);
    paxlet::WipeMemory(pszInputMsg, nRead);
    free(pszInputMsg);
    if (!pszGrown) {
      TRACE_FAIL_N("New memory", -1, "!pszGrown");
      return -1;
    }
    pszInputMsg = pszGrown;
    nCapacity = nGrown;
  }
  // A short read ends the text where the input ended.
  pszInputMsg[nRead] = 0;
  TRACE_OK_N("Read message");
  if (ppszMessage) {
    *ppszMessage = pszInputMsg;
  } else {
    paxlet::WipeMemory(pszInputMsg, nRead);
    free(pszInputMsg);
  }
  if (pnLength) *pnLength = n;
  if (pnReceived) *pnReceived = nRead;
  return 0;
}

HRESULT WriteToNativeMessaging(const char* pszText) {
  const size_t nWriteMsgSize = pszText ? strlen(pszText) : 0;
  if (nWriteMsgSize > MAX_SEND_MSG_LEN) {
    TRACE_FAIL_N("Check WriteMsgSize", ORVA_E_SEND_MSG_TOO_LONG, "nWriteMsgSize > MAX_SEND_MSG_LEN");
    return ORVA_E_SEND_MSG_TOO_LONG;
  }
  const uint8_t header[4] = {static_cast<uint8_t>(nWriteMsgSize), static_cast<uint8_t>(nWriteMsgSize >> 8),
                             static_cast<uint8_t>(nWriteMsgSize >> 16), static_cast<uint8_t>(nWriteMsgSize >> 24)};
  FILE* out = Out();
  fwrite(header, 1, sizeof header, out);
  if (nWriteMsgSize) fwrite(pszText, 1, nWriteMsgSize, out);
  fflush(out);
  TRACE_OK_N("Write message");
  return ORVA_OK;
}
