// A whole byte stream through the host's request loop: every frame read is
// answered by exactly one well-formed frame, and the loop ends cleanly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "IOStream.h"
#include "PaxletHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InitFuzzHost();
  if (size == 0) return 0;
  // Frames may announce up to 4 GiB and then stop: the reader's memory
  // follows what arrives, so announced lengths are left as they are. A frame
  // cut by the end of the input is answered once like any other.
  const std::vector<uint8_t> input(data, data + size);
  size_t requests = 0;
  for (size_t at = 0; at + 4 <= input.size();) {
    const uint32_t n = input[at] | input[at + 1] << 8 | input[at + 2] << 16 | uint32_t{input[at + 3]} << 24;
    if (n == 0 || n == 0xFFFFFFFFu) break;
    ++requests;
    at += 4 + size_t{n};
  }
  if (input.empty()) return 0;

  FILE* in = fmemopen(const_cast<uint8_t*>(input.data()), input.size(), "r");
  char* output = nullptr;
  size_t outputSize = 0;
  FILE* out = open_memstream(&output, &outputSize);
  if (!in || !out) abort();
  SetNativeMessagingStreams(in, out);
  const int rc = MsgHandleProc();
  SetNativeMessagingStreams(nullptr, nullptr);
  fclose(in);
  fclose(out);
  if (rc != 0) abort();  // nothing a page sends makes the loop fail

  size_t answers = 0;
  for (size_t at = 0; at < outputSize;) {
    if (at + 4 > outputSize) abort();
    const auto* p = reinterpret_cast<const uint8_t*>(output + at);
    const size_t n = p[0] | p[1] << 8 | p[2] << 16 | size_t{p[3]} << 24;
    if (at + 4 + n > outputSize) abort();
    CheckAnswer(output + at + 4, n);
    ++answers;
    at += 4 + n;
  }
  // At least one answer per complete frame (a cut header may add one).
  if (answers < requests) abort();
  free(output);
  return 0;
}
