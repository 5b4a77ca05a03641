// The TVKS container store: read-only access to the key containers of a
// directory. Its "store.pfx" (a PKCS#12 file) is opened with an optional
// password; with a password, and while no PSE random generator runs, the PSE
// of the same directory is read first (which brings the generator up and
// rewrites the PSE's "rand.opq" through the PSE's replace-by-rename write, so
// a failed rewrite leaves the old state whole; "store.pfx" is only read).
//
// A container is a private-key entry together with a certificate entry of
// the same friendly name (and, when both carry one, the same local key id).
// Names are handed in and out in the process-wide character sets and kept
// as CP1251 inside.
//
// Results are 1 for success and 0 for failure unless stated. Outputs follow
// the caller-buffer protocol: no buffer reports the needed length and gives
// 1; a buffer shorter than that reports it and gives 0; else the bytes are
// copied (a name with its NUL, counted in the length) and 1. Errors go to
// library 79 "TVKS routines" with reason 12; the caller reads the thread's
// last error code (1 missing argument, 52 no key entry, 53 no certificate
// entry of the name).
#pragma once

#include <cstdint>

#include "core/buffer.hpp"

namespace vorna {

struct PSE_CTX;
struct PFX;
struct stack_st_BUFFER;

inline constexpr int ERR_LIB_TVKS = 79;
enum : int {
  TVKS_F_TVKS_STORENEW = 100,
  TVKS_F_TVKS_STORESETPATH = 101,
  TVKS_F_TVKS_STORESETPASSWD = 102,
  TVKS_F_TVKS_STOREREAD = 103,
  TVKS_F_TVKS_STORECONTAINERNAMEFIRST = 104,
  TVKS_F_TVKS_STORECONTAINERNAMENEXT = 105,
  TVKS_F_TVKS_STOREGETCONTAINERCERT = 106,
  TVKS_F_TVKS_STOREGETCONTAINERKEY = 107,
  TVKS_F_TVKS_STORESETFLAGS = 108,
};

// Store flag: every key entry is a container, with or without certificate.
inline constexpr uint64_t TVKS_FLAG_ALL_KEYS = 0x1;

struct TVKS_STORE {
  BUFFER* path;            // the directory, NULL until set
  BUFFER* password;        // NULL for none; wiped when replaced or freed
  stack_st_BUFFER* names;  // container names (CP1251), made by reading
  int index;               // next name to list
  PSE_CTX* pse_ctx;        // opened by reading, or NULL
  PFX* pfx;                // the parsed "store.pfx", NULL until read
  int lock;                // per-object lock record (locks nothing)
  uint64_t flags;          // TVKS_FLAG_*
};

TVKS_STORE* TVKS_StoreNew();
void TVKS_StoreFree(TVKS_STORE* store);
// Both drop what was read; NULL clears. A password length below 1 means up
// to the first NUL.
int TVKS_StoreSetPath(TVKS_STORE* store, const char* path);
int TVKS_StoreSetPasswd(TVKS_STORE* store, const char* password, int len);
// Takes effect at the next read.
int TVKS_StoreSetFlags(TVKS_STORE* store, uint64_t flags);
int TVKS_StoreRead(TVKS_STORE* store);
// Reads when nothing was read yet and starts the listing over.
int TVKS_StoreContainerNameFirst(TVKS_STORE* store);
// The next name (in the output set); the listing advances only when a name
// was copied out. No more names: *len 0, result 1.
int TVKS_StoreContainerNameNext(TVKS_STORE* store, char* buf, int* len);
// The key as PKCS#8 DER, encrypted under the store's password when one is
// set; the certificate as DER. name_len below 1: up to the first NUL.
int TVKS_StoreGetContainerKey(TVKS_STORE* store, const char* name, int name_len, unsigned char* buf, int* len);
int TVKS_StoreGetContainerCert(TVKS_STORE* store, const char* name, int name_len, unsigned char* buf, int* len);

// A whole local file: -1 NULL len or path, -2 not a regular file, -3 no or a
// too small buffer (*len the file size), -4 unreadable, 0 with *len the count
// copied. *len is 0 first.
int TVKS_read_file(const char* path, unsigned char* buf, int* len);
// A directory gives its PSE's own key file ("keys/00000001.key"; -1 when
// that name cannot be made); else the path itself (at most 1024 characters).
int TVKS_read_private_key(const char* path, unsigned char* buf, int* len);

// 1 to 4 as they are, any other code UTF-8 (5), for both directions.
void TVKS_SetLocale(int code);

void TVKS_SetLastError(long code);
long TVKS_GetLastError();
void TVKS_ClearError();
int TVKS_HaveError();
// The thread's queue as "%lu:%s:%s:%d:%s\n" lines and a NUL. The queue stays
// through a size query and a short buffer (result 0 for the latter) and is
// removed once the text is delivered; an empty queue: length 0, result 1. A
// NULL len: last error 1, result 0.
int TVKS_GetErrorString(char* buf, int* len);

}  // namespace vorna
