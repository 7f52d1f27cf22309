// Fuzzes the template paths of the object classes: the class chosen from a
// creation template, template application, search matching and attribute reads.
#include <cstdint>
#include <cstring>
#include <vector>

#include "object_store/P11Object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: entries of [type: 4 bytes][length: 1 byte][value: length bytes];
  // length 0xFF stands for a null value pointer with length 8.
  std::vector<CK_ATTRIBUTE> tmpl;
  std::vector<std::vector<uint8_t>> values;
  values.reserve(64);
  size_t pos = 0;
  while (pos + 5 <= size && tmpl.size() < 64) {
    uint32_t type;
    std::memcpy(&type, data + pos, 4);
    uint8_t len = data[pos + 4];
    pos += 5;
    if (len == 0xFF) {
      tmpl.push_back({type, nullptr, 8});
      continue;
    }
    size_t take = len <= size - pos ? len : size - pos;
    values.emplace_back(data + pos, data + pos + take);
    pos += take;
    tmpl.push_back({type, values.back().empty() ? nullptr : values.back().data(), take});
  }
  std::unique_ptr<p11::CP11Object> obj;
  if (p11::ObjectForTemplate(tmpl.data(), tmpl.size(), obj) != CKR_OK) return 0;
  obj->ApplyTemplate(tmpl.data(), tmpl.size());
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, p11::SecureBytes>> search;
  for (const auto& a : tmpl) {
    search.emplace_back(a.type, p11::ToSecure(static_cast<const uint8_t*>(a.pValue), a.pValue ? a.ulValueLen : 0));
  }
  obj->Matches(search);
  for (const auto& a : tmpl) {
    const p11::SecureBytes* v = obj->Get(a.type);
    if (v != nullptr && !obj->IsSensitive(a.type) && v->size() > (1u << 20)) __builtin_trap();
  }
  std::unique_ptr<p11::CP11Object> copy = obj->Clone();
  copy->CopyAttributesFrom(*obj);
  copy->ApplyTemplate(tmpl.data(), tmpl.size());
  return 0;
}
