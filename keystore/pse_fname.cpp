/*
 * Builds paths inside a PSE directory from a fixed name table or a key number, refusing bad input
 * with NULL before the caller's buffer is written.
 */
#include "keystore/pse_fname.hpp"

#include <cstdio>
#include <cstring>

#include "core/path.hpp"

namespace vorna {
namespace {

const char* const pse_file_names[PSE_FILE_COUNT] = {"mk.db3", "masks.db3", "kek.opq", "rand.opq", "keys", "store.pfx"};

// strnlen stops at the limit, so an overlong string is not scanned further: 1011 characters pass,
// 1012 do not.
bool dir_ok(const char* dir) { return dir != nullptr && ::strnlen(dir, PSE_DIR_MAX) < static_cast<size_t>(PSE_DIR_MAX); }

}  // namespace

const char* PSE_file_name(int index) {
  return index >= 0 && index < PSE_FILE_COUNT ? pse_file_names[index] : nullptr;
}

char* PSE_CTX_make_fname(char* buf, const char* dir, int index) {
  const char* name = PSE_file_name(index);
  if (buf == nullptr || name == nullptr || !dir_ok(dir)) return nullptr;
  return CADB_make_fname(buf, dir, name, nullptr);
}

char* PSE_CTX_pkey_fname_by_index(const char* dir, unsigned index, char* buf) {
  if (buf == nullptr || !dir_ok(dir)) return nullptr;
  char name[32];
  char file[16];
  // Index 1 gives "00000001.key", 13 bytes with the terminator; "keys/" before it makes 18, within
  // name's 32.
  std::snprintf(file, sizeof file, PSE_KEY_FNAME_FORMAT, index);
  std::snprintf(name, sizeof name, "%s/%s", pse_file_names[PSE_FILE_KEYS], file);
  return CADB_make_fname(buf, dir, name, nullptr);
}

char* PSE_CTX_pkey_fname(const char* dir, char* buf) { return PSE_CTX_pkey_fname_by_index(dir, PSE_OWN_KEY_INDEX, buf); }

}  // namespace vorna
