// A throw-away plugged key for the fuzz targets, made once per process.
#ifndef FUZZ_UKEY_FUZZKEY_H
#define FUZZ_UKEY_FUZZKEY_H

#include <stdlib.h>

#include <string>

#include "KeyFolder.h"
#include "Store.h"

namespace fuzzkey {

// Makes $TMP/ukey-fuzz-XXXXXX/ukeys/fuzz and points the settings at it.
inline std::string MakeKey() {
  char tmpl[] = "/tmp/ukey-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  std::string home = tmpl;
  setenv("PAXLET_HOME", home.c_str(), 1);
  setenv("PAXLET_UKEY_DIR", (home + "/ukeys").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  ukey::MakeDir(home + "/ukeys");
  ukey::DeviceSettings s;
  s.serial = "FUZZ0001";
  s.label = "fuzz";
  ukey::ParseAlgNames("rsa,sm2,sm3,sm4", s.algs);
  if (ukey::KeyFolder::Create(home + "/ukeys/fuzz", s, "123456", "87654321", 15) != UKR_OK) abort();
  return home + "/ukeys/fuzz";
}

}  // namespace fuzzkey

#endif  // FUZZ_UKEY_FUZZKEY_H
