// What both host fuzz targets share: one agent for the process, a scratch
// working folder (entered once the command line's paths are made
// absolute), and the check that an answer is a JSON object naming its
// function.
#pragma once

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/FuzzArguments.h"
#include "CryptoAgent.h"
#include "nmMessageSigning.h"

inline void InitFuzzHost() {
  static bool s_done = false;
  if (s_done) return;
  s_done = true;
  // Operations that write files must not litter the caller's folder.
  char scratch[] = "/tmp/paxlet-fuzz-XXXXXX";
  if (mkdtemp(scratch) && chdir(scratch) == 0) setenv("HOME", scratch, 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  g_pobjCryptoAgent = new CCryptoAgent();
}

// Runs before libFuzzer (or the replay driver) reads the command line.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::MakeArgumentsAbsolute(argc, argv);
  InitFuzzHost();
  return 0;
}

inline void CheckAnswer(const char* text, size_t size) {
  cJSON* root = cJSON_ParseWithLength(text, size);
  if (!root || !cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "function")) ||
      !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(root, "errorcode")) ||
      !cJSON_GetObjectItemCaseSensitive(root, "result")) {
    fprintf(stderr, "answer is not a well-formed response: %.*s\n", static_cast<int>(size), text);
    abort();
  }
  cJSON_Delete(root);
}
