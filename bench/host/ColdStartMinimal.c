/* The least a host started for one page does: start libcrypto, draw 16
 * random bytes (as any key or nonce would), and copy its input to its
 * output. PaxletHost's cold start is measured against this program. */
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>

int main(void) {
  unsigned char abRandom[16];
  char abBuffer[4096];
  size_t n;
  if (OPENSSL_init_crypto(0, NULL) != 1 || RAND_bytes(abRandom, sizeof abRandom) != 1) return 1;
  while ((n = fread(abBuffer, 1, sizeof abBuffer, stdin)) > 0) {
    if (fwrite(abBuffer, 1, n, stdout) != n) return 1;
  }
  OPENSSL_cleanse(abRandom, sizeof abRandom);
  return 0;
}
