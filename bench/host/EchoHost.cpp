// The least a native-messaging host can do: read each frame and write it
// back. PaxletHost's request rate is measured against this.
#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
  static char outBuffer[1 << 16];
  setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  std::vector<char> message;
  for (;;) {
    uint8_t header[4] = {0, 0, 0, 0};
    if (fread(header, 1, 4, stdin) != 4) return 0;
    const uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
    if (n == 0 || n == 0xFFFFFFFFu) return 0;
    message.resize(n);
    if (fread(message.data(), 1, n, stdin) != n) return 0;
    fwrite(header, 1, 4, stdout);
    fwrite(message.data(), 1, n, stdout);
    fflush(stdout);
  }
}
