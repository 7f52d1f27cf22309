// A long-lived NSS program for the hot-plug tests: it opens an NSS database
// in which the token module is registered (modutil -add), then answers
// commands read line by line from standard input, one answer line each:
//
//   wait-present SECONDS   "present SERIAL" once a slot of the module holds a
//                          token, or "timeout"
//   wait-absent SECONDS    "absent" once no slot holds one, or "timeout"
//   sign HEX               logs in with the PIN, signs the bytes with the
//                          first private key (CKM_RSA_PKCS through PK11_Sign)
//                          and answers "signed HEX", or "error TEXT"
//   quit
//
// Usage: nss_key_watcher DBDIR MODULE-NAME PIN
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secmod.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/Poll.h"

namespace {

std::string g_pin;

char* PinCallback(PK11SlotInfo*, PRBool bRetry, void*) { return bRetry ? nullptr : PORT_Strdup(g_pin.c_str()); }

// The first slot of the module that holds a token now, or null.
PK11SlotInfo* PresentSlot(SECMODModule* pModule) {
  SECMOD_GetReadLock(SECMOD_GetDefaultModuleListLock());
  PK11SlotInfo* pFound = nullptr;
  for (int i = 0; i < pModule->slotCount && pFound == nullptr; ++i) {
    if (PK11_IsPresent(pModule->slots[i])) pFound = PK11_ReferenceSlot(pModule->slots[i]);
  }
  SECMOD_ReleaseReadLock(SECMOD_GetDefaultModuleListLock());
  return pFound;
}

std::string Serial(PK11SlotInfo* pSlot) {
  CK_TOKEN_INFO info;
  if (PK11_GetTokenInfo(pSlot, &info) != SECSuccess) return "?";
  std::string s(reinterpret_cast<const char*>(info.serialNumber), sizeof(info.serialNumber));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string Hex(const unsigned char* pb, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[pb[i] >> 4]);
    s.push_back(kDigits[pb[i] & 15]);
  }
  return s;
}

bool Unhex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

std::string Sign(SECMODModule* pModule, const std::string& hex) {
  std::vector<unsigned char> data;
  if (!Unhex(hex, data) || data.empty()) return "error bad data";
  PK11SlotInfo* pSlot = PresentSlot(pModule);
  if (pSlot == nullptr) return "error no token";
  std::string answer;
  if (PK11_Authenticate(pSlot, PR_TRUE, nullptr) != SECSuccess) {
    answer = std::string("error login ") + PR_ErrorToName(PR_GetError());
  } else if (SECKEYPrivateKeyList* pKeys = PK11_ListPrivKeysInSlot(pSlot, nullptr, nullptr)) {
    SECKEYPrivateKeyListNode* pNode = PRIVKEY_LIST_HEAD(pKeys);
    if (PRIVKEY_LIST_END(pNode, pKeys)) {
      answer = "error no key";
    } else {
      int nLen = PK11_SignatureLen(pNode->key);
      std::vector<unsigned char> sig(nLen > 0 ? static_cast<size_t>(nLen) : 0);
      SECItem sigItem{siBuffer, sig.data(), static_cast<unsigned>(sig.size())};
      SECItem dataItem{siBuffer, data.data(), static_cast<unsigned>(data.size())};
      if (nLen > 0 && PK11_Sign(pNode->key, &sigItem, &dataItem) == SECSuccess) {
        answer = "signed " + Hex(sigItem.data, sigItem.len);
      } else {
        answer = std::string("error sign ") + PR_ErrorToName(PR_GetError());
      }
    }
    SECKEY_DestroyPrivateKeyList(pKeys);
  } else {
    answer = std::string("error list ") + PR_ErrorToName(PR_GetError());
  }
  PK11_FreeSlot(pSlot);
  return answer;
}

std::string Wait(SECMODModule* pModule, bool bPresent, double seconds) {
  std::string answer;
  auto settled = [&] {
    PK11SlotInfo* pSlot = PresentSlot(pModule);
    if (pSlot != nullptr && bPresent) answer = "present " + Serial(pSlot);
    if (pSlot == nullptr && !bPresent) answer = "absent";
    if (pSlot != nullptr) PK11_FreeSlot(pSlot);
    return !answer.empty();
  };
  const auto limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  return testsupport::PollUntil(settled, limit) ? answer : "timeout";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DBDIR MODULE-NAME PIN\n", argv[0]);
    return 2;
  }
  g_pin = argv[3];
  if (NSS_Initialize(argv[1], "", "", SECMOD_DB, NSS_INIT_NOROOTINIT) != SECSuccess) {
    std::fprintf(stderr, "NSS_Initialize: %s\n", PR_ErrorToName(PR_GetError()));
    return 1;
  }
  PK11_SetPasswordFunc(PinCallback);
  SECMODModule* pModule = SECMOD_FindModule(argv[2]);
  if (pModule == nullptr) {
    std::fprintf(stderr, "module %s is not registered in %s\n", argv[2], argv[1]);
    NSS_Shutdown();
    return 1;
  }
  std::cout << "ready " << pModule->slotCount << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "quit") break;
    if (cmd == "wait-present" || cmd == "wait-absent") {
      std::cout << Wait(pModule, cmd == "wait-present", std::atof(arg.c_str())) << std::endl;
    } else if (cmd == "sign") {
      std::cout << Sign(pModule, arg) << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  SECMOD_DestroyModule(pModule);
  return NSS_Shutdown() == SECSuccess ? 0 : 1;
}
