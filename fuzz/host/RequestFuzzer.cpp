// One request text through ParseAndRespondRequest: every input must be
// answered with a well-formed JSON response.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "JSONUtility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InitFuzzHost();
  std::string request(reinterpret_cast<const char*>(data), size);
  char* response = nullptr;
  if (ParseAndRespondRequest(request.c_str(), &response) != 0 || !response) abort();
  CheckAnswer(response, strlen(response));
  free(response);
  return 0;
}
