#include "IOStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Standard input is read with read(2) once the channel is set up: one call
// takes what the browser wrote, usually a whole small frame with its header.
bool g_bRawInput = false;

// Bytes read past the piece asked for: the rest of this frame or the start of
// the next. Each byte is wiped as soon as it is taken, so a frame (and a PIN
// in it) is never kept here once its reader has it.
struct ReadAhead {
  uint8_t bytes[1 << 12];
  size_t nStart = 0;
  size_t nEnd = 0;
} g_ahead;

// At least one byte and at most cb from standard input, or exactly cbWanted
// (<= cb) from a stream; 0 at the end of input.
size_t ReadSome(void* p, size_t cbWanted, size_t cb) {
  if (g_bRawInput && g_pIn == nullptr) {
    for (;;) {
      const ssize_t r = ::read(STDIN_FILENO, p, cb);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return 0;
    }
  }
  return fread(p, 1, cbWanted, In());
}

// Moves up to cb bytes out of the read-ahead into p, wiping them there.
size_t TakeAhead(uint8_t* p, size_t cb) {
  const size_t n = std::min(cb, g_ahead.nEnd - g_ahead.nStart);
  memcpy(p, g_ahead.bytes + g_ahead.nStart, n);
  paxlet::WipeMemory(g_ahead.bytes + g_ahead.nStart, n);
  g_ahead.nStart += n;
  if (g_ahead.nStart == g_ahead.nEnd) g_ahead.nStart = g_ahead.nEnd = 0;
  return n;
}

// Fills p with cb bytes of input; fewer only when the input ends. A short
// remainder is read through the read-ahead (one call may bring more), a long
// one straight into p, never past it.
size_t ReadInput(uint8_t* p, size_t cb) {
  size_t nGot = TakeAhead(p, cb);
  while (nGot < cb) {
    const size_t nNeed = cb - nGot;
    if (nNeed < sizeof g_ahead.bytes) {
      // The read-ahead is empty here: TakeAhead took all of it.
      g_ahead.nEnd = ReadSome(g_ahead.bytes, nNeed, sizeof g_ahead.bytes);
      if (g_ahead.nEnd == 0) break;
      nGot += TakeAhead(p + nGot, nNeed);
    } else {
      const size_t r = ReadSome(p + nGot, nNeed, nNeed);
      if (r == 0) break;
      nGot += r;
    }
  }
  return nGot;
}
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
  // Frames are read by ReadInput, which wipes what it hands over; a stream
  // buffer would keep the last frame's bytes (a PIN among them) until the
  // next frame overwrote them.
  setvbuf(In(), nullptr, _IONBF, 0);
  g_bRawInput = In() == stdin;
  TRACE_OK_N("Set binary mode");
  return 0;
}

int ReadFromNativeMessaging(uint32_t* pnLength, char** ppszMessage, size_t* pnReceived) {
  if (pnReceived) *pnReceived = 0;
  uint8_t header[4] = {0, 0, 0, 0};
  // At the end of input the header stays zero, which means no message.
  (void)ReadInput(header, sizeof header);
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
    nRead += ReadInput(reinterpret_cast<uint8_t*>(pszInputMsg) + nRead, nCapacity - nRead);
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
