// PFX: a PKCS#12 file as the toolkit's own objects. Entries hold parsed
// certificate and CRL views, key records or the encrypted bytes of a shrouded
// key, each with its friendly name and local key identifier; the P12_CTX
// underneath writes and reads the file. Keys bound to a PSE travel in their
// PSE-wrapped form. Errors go under library 66, functions 265-271.
#pragma once

#include "core/buffer.hpp"
#include "core/asn1_frame.hpp"
#include "messages/p12_ctx.hpp"

namespace vorna {

struct CERT;
struct CRL;
struct PKEY;
struct PSE;

enum : int {
  CADB_F_PFX_NEW = 265,
  CADB_F_PFX_ADD_CERT = 266,
  CADB_F_PFX_ADD_CRL = 267,
  CADB_F_PFX_ADD_PKEY = 268,
  CADB_F_PFX_GET = 269,
  CADB_F_PFX_READ = 270,
  CADB_F_PFX_OBJ_NEW = 271,
};

// Entry types.
enum : int { PFX_OBJ_CERT = 1, PFX_OBJ_CRL = 2, PFX_OBJ_PKEY = 3, PFX_OBJ_ENCKEY = 4 };
// Reading flags: 1 skips the MAC check, 8 keeps shrouded keys encrypted (as
// in P12_CTX_read_bio); 2 makes light key records (no public key, no
// fingerprint).
inline constexpr int PFX_FLAG_NO_MAC_CHECK = P12_FLAG_NO_MAC_CHECK;
inline constexpr int PFX_FLAG_LIGHT_KEYS = 2;
inline constexpr int PFX_FLAG_KEEP_ENCRYPTED = P12_FLAG_KEEP_ENCRYPTED;

struct PFX_OBJ {
  BUFFER* name;   // friendly name without its NUL, may be NULL
  BUFFER* keyid;  // local key identifier, may be NULL
  int type;       // PFX_OBJ_*
  void* obj;      // CERT, CRL, PKEY or BUFFER by type; owned
};

struct PFX {
  Stack<PFX_OBJ>* objs;  // NULL until the first entry
  P12_CTX* ctx;
};

// A new PFX whose context has the P12_CTX defaults except the key-identifier
// digest, which is GOST R 34.11-94; NULL with (66, 265, 33).
PFX* PFX_new();
void PFX_free(PFX* pfx);
// A zeroed entry; NULL with (66, 271, 33).
PFX_OBJ* PFX_OBJ_new();
// Frees the object by its type and both buffers, then zeroes the record.
void PFX_OBJ_free(PFX_OBJ* obj);

// The context's password; 0 for a NULL PFX.
int PFX_set_password(PFX* pfx, const char* pass, int passlen);
void PFX_set_pbe_algs(PFX* pfx, int cert_nid, int key_nid);
// NID 0 switches the MAC off; else the digest named by the NID's short name.
// An unknown digest returns 0 and changes nothing.
int PFX_set_mac_alg(PFX* pfx, int nid);
int PFX_set_keyid_alg(PFX* pfx, int nid);

// with_id non-zero: a localKeyID from the context's digest; else a CA
// certificate without one.
int PFX_add_CERT(PFX* pfx, CERT* cert, const char* name, int with_id);
int PFX_add_CRL(PFX* pfx, CRL* crl, const char* name);
// Shrouded with the password, in a plain keyBag without one. With a PSE the
// private value goes into the file PSE-wrapped and is opened again after.
int PFX_add_PKEY_ex(PFX* pfx, PKEY* pkey, PSE* pse, const char* name, const char* pass, int passlen);
// PFX_add_PKEY_ex with the context's password (none when none is set).
int PFX_add_PKEY(PFX* pfx, PKEY* pkey, PSE* pse, const char* name);

// The whole file as a new buffer.
BUFFER* PFX_get(PFX* pfx);
// A PFX read from the bytes; entries that do not convert are left out.
PFX* PFX_read_ex(const unsigned char* data, int len, const char* pass, int passlen, PSE* pse, int flags);
PFX* PFX_read(const unsigned char* data, int len, const char* pass, int passlen, PSE* pse);

}  // namespace vorna
