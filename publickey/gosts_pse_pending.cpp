// Key-store operations while no key store is in the library: no PSE can be
// referenced or used. Each default is weak; the key store's definitions
// replace them (see gosts_pse.hpp).
#include "publickey/gosts_pse.hpp"

#include "core/err.hpp"
#include "symmetric/mask_key.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

namespace {
constexpr int kReadOpaque = 108;
constexpr int kWriteOpaque = 109;
constexpr int kPseLib = 74;
}  // namespace

VORNA_PENDING PSE* PSE_dup(PSE* pse) { return pse; }
VORNA_PENDING void PSE_free(PSE*) {}

VORNA_PENDING unsigned char* PSE_write_opaque(PSE*, const unsigned char*, unsigned char*) {
  VORNA_ERR(ERR_LIB_PSE, kWriteOpaque, kPseLib);
  return nullptr;
}

VORNA_PENDING unsigned char* PSE_read_opaque(PSE*, const unsigned char*, unsigned char*) {
  VORNA_ERR(ERR_LIB_PSE, kReadOpaque, kPseLib);
  return nullptr;
}

VORNA_PENDING unsigned char* PSE_wrap(PSE*, const unsigned char*, unsigned char*, int) {
  VORNA_ERR(ERR_LIB_PSE, kWriteOpaque, kPseLib);
  return nullptr;
}

VORNA_PENDING unsigned char* PSE_unwrap(PSE*, const unsigned char*, unsigned char*, int) {
  VORNA_ERR(ERR_LIB_PSE, kReadOpaque, kPseLib);
  return nullptr;
}

}  // namespace vorna
