// The private-key context: where a key comes from (an encoded key in memory,
// a key file, or the key file of an attached PSE), the password or password
// callback that protects it, and the PKEY it holds once read or generated.
// Generation, reading and writing run through the context's method table:
// the file method here, or the token method when the attached PSE lives on a
// token. Contexts are counted under lock 10 "evp_pkey"; otherwise one thread
// uses a context at a time.
#pragma once

#include <cstdint>

#include "core/buffer.hpp"
#include "keystore/pkcs11/pkcs11_cadb.hpp"
#include "keystore/pkey.hpp"
#include "keystore/pse_record.hpp"

namespace vorna {

inline constexpr uint64_t PKEY_CTX_TAG = 0x474ED428;

struct PKEY_CTX;

// The operation table. An empty slot makes its operation succeed without
// doing anything.
struct PKEY_CTX_METHOD {
  const char* name;
  int (*generate_key_pair)(PKEY_CTX* ctx, int type, int param);
  int (*read)(PKEY_CTX* ctx);
  int (*write)(PKEY_CTX* ctx, int format, int form, const PKEY_CTX_METHOD* method);
};

struct PKEY_CTX {
  uint64_t tag;  // PKEY_CTX_TAG
  int flags;     // read by the token method only
  BUFFER* buffer;
  BUFFER* path;  // NUL-terminated
  BUFFER* passwd;
  pem_password_cb passwd_cb;
  void* user_data;  // for the password callback and the token PIN callback
  PSE* pse;         // one reference
  PKEY* pkey;       // one reference, or NULL
  PKEY_GEN_CB keygen_cb;
  CADB_DEVICE_REQUEST_CB device_cb;
  void* device_user_data;
  const PKEY_CTX_METHOD* method;
  int references;  // under lock 10
};

PKEY_CTX* PKEY_CTX_new();
void PKEY_CTX_free(PKEY_CTX* ctx);

// Setters: 1, or 0 (CADB reason 12) for a missing context.
int PKEY_CTX_set_buffer(PKEY_CTX* ctx, const unsigned char* data, int len);
int PKEY_CTX_set_path(PKEY_CTX* ctx, const char* path);
int PKEY_CTX_set_PSE(PKEY_CTX* ctx, PSE* pse);
int PKEY_CTX_set_passwd(PKEY_CTX* ctx, const unsigned char* passwd, int len);
int PKEY_CTX_set_passwd_callback(PKEY_CTX* ctx, pem_password_cb cb);
int PKEY_CTX_set_user_data(PKEY_CTX* ctx, void* user_data);
int PKEY_CTX_set_flags(PKEY_CTX* ctx, int flags);
int PKEY_CTX_set_keygen_callback(PKEY_CTX* ctx, PKEY_GEN_CB cb);
int PKEY_CTX_set_device_callback(PKEY_CTX* ctx, CADB_DEVICE_REQUEST_CB cb);
int PKEY_CTX_set_device_user_data(PKEY_CTX* ctx, void* user_data);

// The held record without a new reference; NULL for none.
PKEY* PKEY_CTX_get_pkey(PKEY_CTX* ctx);

const PKEY_CTX_METHOD* PKEY_CTX_get_default_method();
const PKEY_CTX_METHOD* PKEY_CTX_default_method();
// The token method; its slots belong to the token layer.
const PKEY_CTX_METHOD* PKEY_CTX_pkcs11_method();

// Operations through the method; read and write first check that the device
// of the path is present. 1 or 0.
int PKEY_CTX_generate_key_pair(PKEY_CTX* ctx, int type, int param);
int PKEY_CTX_read(PKEY_CTX* ctx);
int PKEY_CTX_write(PKEY_CTX* ctx, int format, int form);

}  // namespace vorna
