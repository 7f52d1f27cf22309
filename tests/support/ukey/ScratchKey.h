// A throw-away profile with one plugged key, for the fuzz targets and the
// benchmark (which run without the ukeyctl process the tests use).
#ifndef TESTS_UKEY_SCRATCHKEY_H
#define TESTS_UKEY_SCRATCHKEY_H

#include <stdlib.h>

#include <string>

#include "KeyFolder.h"
#include "Store.h"

namespace scratch {

// Makes /tmp/ukey-scratch-XXXXXX/ukeys/NAME (user PIN 123456, SO PIN
// 87654321), points the settings at it and returns the key folder.
inline std::string MakeKey(const std::string& name, const std::string& algs) {
  char tmpl[] = "/tmp/ukey-scratch-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  std::string home = tmpl;
  setenv("PAXLET_HOME", home.c_str(), 1);
  setenv("PAXLET_UKEY_DIR", (home + "/ukeys").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  ukey::MakeDir(home + "/ukeys");
  ukey::DeviceSettings s;
  s.serial = "SCRATCH1";
  s.label = name;
  ukey::ParseAlgNames(algs, s.algs);
  if (ukey::KeyFolder::Create(home + "/ukeys/" + name, s, paxlet::SecretString("123456", 6),
                              paxlet::SecretString("87654321", 8), 15) != UKR_OK)
    abort();
  return home + "/ukeys/" + name;
}

}  // namespace scratch

#endif  // TESTS_UKEY_SCRATCHKEY_H
