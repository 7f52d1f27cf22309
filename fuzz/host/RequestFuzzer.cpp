// One request text through ParseAndRespondRequest: every input must be
// answered with a well-formed JSON response. The request reader's shortcut
// for long string values must build the tree cJSON_Parse builds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "JSONUtility.h"
#include "PaxletHost.h"

namespace {

std::string Printed(cJSON* root) {
  std::string text;
  if (root) {
    char* printed = cJSON_PrintUnformatted(root);
    text = printed ? printed : "(unprintable)";
    free(printed);
    cJSON_Delete(root);
  } else {
    text = "(no document)";
  }
  return text;
}

void CheckSameTree(const char* request) {
  const std::string plain = Printed(cJSON_Parse(request));
  for (size_t threshold : {size_t{0}, size_t{2}}) {
    if (Printed(ParseRequestDocument(request, threshold)) != plain) {
      fprintf(stderr, "the verbatim reader differs from cJSON at threshold %zu\n", threshold);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InitFuzzHost();
  std::string request(reinterpret_cast<const char*>(data), size);
  CheckSameTree(request.c_str());
  char* response = nullptr;
  if (ParseAndRespondRequest(request.c_str(), &response) != 0 || !response) abort();
  CheckAnswer(response, strlen(response));
  free(response);
  return 0;
}
