// The work of the PKCS11Wrapper natives apart from the Java frame: each
// function takes the fetched arguments and the call's record (handed down as
// user data; it may be NULL), queues (85, the native's function code, reason)
// on failure and leaves the Java side (results, "setError", the diagnostics)
// to the native.
#pragma once

#include "core/buffer.hpp"
#include "keystore/jni/jni_frame.hpp"
#include "keystore/pkey_ctx.hpp"

namespace vorna {

struct PSE_CTX;

// Token-walk masks of the alias natives.
inline constexpr uint64_t VORNA_CERT_ALIAS_MASK = 0xC1;
inline constexpr uint64_t VORNA_KEY_ALIAS_MASK = 0x85;

// Codes the natives record as the last token error themselves (type 3).
inline constexpr uint64_t VORNA_CKR_MECHANISM_INVALID = 0x70;
inline constexpr uint64_t VORNA_CKR_MECHANISM_PARAM_INVALID = 0x71;

// ---- Names of nativeGenerateKeyPair ----
// Key type NID of an algorithm name, parameter-set NID of a set name; 0 for
// a name outside the table (names compare exactly).
int jni_algorithm_nid(const char* name);
int jni_param_set_nid(const char* name);

// ---- Keys ----
// Opens the key of a PSE location: a PSE context on the path, read, and a
// key context on the same path with the opened PSE attached, read when read
// is 1. The PSE context goes to *pse (free it with PSE_CTX_free after the
// key context is done with it). NULL with (85, func, 12) queued.
PKEY_CTX* jni_open_key(const char* path, void* rec, int read, int func, PSE_CTX** pse);

// The DER SubjectPublicKeyInfo of a new key pair written at the path. An
// unknown name also records the last token error 0x71.
BUFFER* jni_generate_key_pair(const char* path, const char* algorithm, const char* param_set, void* rec);
// The DER SubjectPublicKeyInfo of the stored key.
BUFFER* jni_get_public_key(const char* path, void* rec);
// The signature of a finished hash (32 bytes, 64 for a GOST R 34.10-2012
// 512-bit key) with the key of the path, through the signing-key cache: one
// thread at a time uses a cached key, from its look-up to the end of the
// signature. A signature that fails on a cached key removes it from the
// cache; other failures leave the removal to the caller (the native removes
// the path after its failure tail).
BUFFER* jni_sign(const char* path, const unsigned char* hash, int hash_len, JNI_CALLBACK_DATA* rec);
// The key agreed with the peer's DER SubjectPublicKeyInfo and an UKM of at
// least 8 bytes (the first 8 are used), byte-reversed. A key without a
// token agreement slot also records the last token error 0x70.
BUFFER* jni_derive(const char* path, const unsigned char* peer, int peer_len, const unsigned char* ukm, int ukm_len,
                   void* rec);

// ---- PSEs ----
// The four parts concatenated (raw: as stored). NULL with reason 103 when a
// part is missing.
BUFFER* jni_read_pse(const char* path, int raw, void* rec);
// A part is given as (data, length); NULL data: not given (all four are
// required unless raw). 1 or 0.
struct JniPseParts {
  const unsigned char* data[4];  // master key, masks, KEK, random state
  int len[4];
};
int jni_write_pse(const char* path, const JniPseParts& parts, int raw, void* rec);
int jni_erase_pse(const char* path, void* rec);

// ---- Certificates and entries ----
// The certificate's DER; its category (0 for a file) to *category when given.
BUFFER* jni_get_certificate(const char* path, int* category);
// Parses the DER first, then writes it at the path with the category.
int jni_add_certificate(const char* path, const unsigned char* der, int len, int category);
int jni_destroy_entry(const char* path, void* rec);
int jni_rename_private_key(const char* old_path, const char* new_path);
// Collects the aliases of the walk into data->list; 1, or 0 with (85, func,
// 12) queued when the walk failed.
int jni_aliases(const char* path, uint64_t mask, ALIAS_LIST_DATA* data, int func);

// The collector of the alias walks: the name must begin with "pkcs11" (any
// case); after it, digits, blanks, ':', '\' and '/' are skipped, and the
// alias is the text after the next '/', else after the next '\', else the
// rest. 0 (stops the walk) with (85, 115, 12) for another name.
int alias_list_callback(const char* name, void* data);

}  // namespace vorna
