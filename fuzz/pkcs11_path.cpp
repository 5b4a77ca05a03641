// Token paths from outside (Java callers, stored names) and CKA_ID values read
// from tokens: the path split, the object name, and the readability rule. No
// crash, no overread; a split module name is never longer than the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/startup.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::cadb_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The readability rule on the raw bytes, from an exact-size copy.
  auto* id = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
  if (size > 0) std::memcpy(id, data, size);
  const int text = vorna::pkcs11_id_is_text(id, size);
  if (text != 0 && text != 1) abort();
  std::free(id);

  const std::string path(reinterpret_cast<const char*>(data), size);  // up to the first NUL counts
  char module[1025];
  int slot = 0;
  if (vorna::pkcs11_path_split(path.c_str(), module, &slot) && std::strlen(module) > std::strlen(path.c_str())) abort();
  char base[1025];
  std::free(vorna::pkcs11_get_obj_id(path.c_str(), base));
  std::free(vorna::pkcs11_get_obj_id(path.c_str(), nullptr));
  return 0;
}
