// Certificate stores: ordered, named, levelled lookups that verification asks
// for issuer certificates and CRLs, the six lookup kinds, the digest names of
// the hashed directory, and the verification context that carries a search.
//
// Every change of a store's lookup list, of a lookup's lists and every store
// search runs under lock 11 (recursive); references of certificates and CRLs
// change under locks 3 and 6.
#pragma once

#include <ctime>

#include "certmodel/x509.hpp"
#include "certmodel/x509_crl.hpp"

namespace vorna {

struct CERT;
struct CRL;
struct X509_STORE;
struct X509_LOOKUP;
struct X509_STORE_CTX;

// Function and reason codes of library 11 used by the loaders.
enum : int {
  X509_F_ADD_CERT_DIR = 100,
  X509_F_BY_FILE_CTRL = 101,
  X509_F_DIR_CTRL = 102,
  X509_F_X509_LOAD_CERT_FILE = 111,
  X509_F_X509_LOAD_CRL_FILE = 112,
};
enum : int {
  X509_R_SYS_LIB = 2,  // shared library reasons
  X509_R_PEM_LIB = 9,
  X509_R_ASN1_LIB = 13,
  X509_R_BAD_X509_FILETYPE = 100,
  X509_R_LOADING_CERT_DIR = 103,
  X509_R_LOADING_DEFAULTS = 104,
  X509_R_INVALID_DIRECTORY = 113,
};

// File types of the loaders.
inline constexpr int X509_FILETYPE_PEM = 1;
inline constexpr int X509_FILETYPE_ASN1 = 2;
inline constexpr int X509_FILETYPE_DEFAULT = 3;

// Lookup ctrl commands.
inline constexpr int X509_L_FILE_LOAD = 1;
inline constexpr int X509_L_ADD_DIR = 2;
inline constexpr int X509_L_HASH_SET_DIR = 9;
inline constexpr int X509_L_HASH_SET_FLAGS = 10;
inline constexpr int X509_L_CALLBACK_SET = 11;

// The callback of the callback lookup: mode 1 asks for the length (buf NULL)
// or the bytes of the certificate with that issuer and serial; mode 0 tells
// it that the buffer could not be had.
using X509_LOOKUP_CALLBACK = int (*)(int mode, X509_NAME* issuer, ::ASN1_INTEGER* serial, int arg1, int arg2,
                                     unsigned char* buf, int* len);

struct X509_LOOKUP_METHOD {
  const char* name;
  int (*new_item)(X509_LOOKUP* ctx);
  void (*free)(X509_LOOKUP* ctx);
  int (*init)(X509_LOOKUP* ctx);
  int (*shutdown)(X509_LOOKUP* ctx);
  int (*ctrl)(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char** ret);
  int (*crl_by_issuer_keyid)(X509_LOOKUP* ctx, X509* x, Stack<X509_CRL>* list, int all, const struct tm* time);
  int (*cert_by_issuer_serial)(X509_LOOKUP* ctx, X509_NAME* name, ::ASN1_INTEGER* serial, Stack<X509>* list,
                               int all);
  int (*cert_by_subject_keyid)(X509_LOOKUP* ctx, X509_NAME* name, X509_EXTENSIONS* exts, Stack<X509>* list,
                               int all);
};

// Application data: a list of pointers by index.
struct CRYPTO_EX_DATA {
  Stack<void>* sk;
};

using X509_STORE_VERIFY = int (*)(X509_STORE_CTX* ctx);
using X509_STORE_VERIFY_CB = int (*)(int ok, X509_STORE_CTX* ctx);

struct X509_STORE {
  Stack<X509_LOOKUP>* lookups;
  X509_LOOKUP* current;
  X509_STORE_VERIFY verify;        // NULL: the built-in walk
  X509_STORE_VERIFY_CB verify_cb;  // NULL: null_callback
  CRYPTO_EX_DATA ex_data;
  int references;                  // lock 11
  int cache;                       // collect all certificates, 0
  int crl_cache;                   // collect all CRLs, 1
};

struct X509_LOOKUP {
  char* name;
  int disabled;
  const X509_LOOKUP_METHOD* method;
  void* method_data;
  X509_STORE* store_ctx;
  Stack<X509>* certs;
  Stack<X509_CRL>* crls;
  int level;  // 1 trusted, 0 untrusted
};

struct X509_STORE_CTX {
  X509_STORE* ctx;
  X509* cert;
  Stack<X509>* untrusted;
  int depth;          // 32767
  int last_untrusted;
  Stack<X509>* chain;
  int error_depth;
  int error;
  X509* current_cert;
  X509_CRL* current_crl;
  CRYPTO_EX_DATA ex_data;  // index 0: the verification record
  // Copied from the store at init, so that one verification never changes
  // what another on the same store runs.
  X509_STORE_VERIFY verify;
  X509_STORE_VERIFY_CB verify_cb;
};

// ---- store ----
X509_STORE* X509_STORE_new();
void X509_STORE_free(X509_STORE* store);
X509_LOOKUP* X509_STORE_add_lookup(X509_STORE* store, const X509_LOOKUP_METHOD* m, const char* name, int level);
X509_LOOKUP* X509_STORE_get_lookup_by_name(X509_STORE* store, const char* name);
int X509_STORE_add_cert(X509_STORE* store, X509* x);
int X509_STORE_add_crl(X509_STORE* store, X509_CRL* crl);
int X509_STORE_add_CERT(X509_STORE* store, const CERT* cert);
int X509_STORE_add_CRL(X509_STORE* store, const CRL* crl);
// Append to list (a new one when NULL) and return it; NULL when nothing was
// found (a new list is then freed; a given list stays the caller's).
Stack<X509>* X509_STORE_cert_by_subject_keyid(X509_STORE_CTX* ctx, X509_NAME* name, X509_EXTENSIONS* exts,
                                              Stack<X509>* list);
Stack<X509>* X509_STORE_cert_by_issuer_serial(X509_STORE_CTX* ctx, X509_NAME* name, ::ASN1_INTEGER* serial,
                                              Stack<X509>* list);
Stack<X509_CRL>* X509_STORE_crl_by_issuer_keyid(X509_STORE_CTX* ctx, X509* x, Stack<X509_CRL>* list,
                                                const struct tm* time);
int X509_STORE_load_locations(X509_STORE* store, const char* file, const char* dir);
int X509_STORE_set_default_paths(X509_STORE* store);

// ---- lookup ----
X509_LOOKUP* X509_LOOKUP_new(const X509_LOOKUP_METHOD* m, const char* name, int level);
void X509_LOOKUP_free(X509_LOOKUP* ctx);
void X509_LOOKUP_enable(X509_LOOKUP* ctx);
void X509_LOOKUP_disable(X509_LOOKUP* ctx);
int X509_LOOKUP_add_cert(X509_LOOKUP* ctx, X509* x);
int X509_LOOKUP_add_crl(X509_LOOKUP* ctx, X509_CRL* crl);
int X509_LOOKUP_add_file(X509_LOOKUP* ctx, const char* path);
int X509_LOOKUP_add_path(X509_LOOKUP* ctx, const char* path, uint64_t flags);
int X509_LOOKUP_init(X509_LOOKUP* ctx);
int X509_LOOKUP_shutdown(X509_LOOKUP* ctx);
int X509_LOOKUP_ctrl(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char** ret);
// A lookup answers from its own lists first, then by its kind's search.
int X509_LOOKUP_cert_by_subject_keyid(X509_LOOKUP* ctx, X509_NAME* name, X509_EXTENSIONS* exts, Stack<X509>* list,
                                      int all);
int X509_LOOKUP_cert_by_issuer_serial(X509_LOOKUP* ctx, X509_NAME* name, ::ASN1_INTEGER* serial, Stack<X509>* list,
                                      int all);
int X509_LOOKUP_crl_by_issuer_keyid(X509_LOOKUP* ctx, X509* x, Stack<X509_CRL>* list, int all,
                                    const struct tm* time);

const X509_LOOKUP_METHOD* X509_LOOKUP_local();
const X509_LOOKUP_METHOD* X509_LOOKUP_trusted();
const X509_LOOKUP_METHOD* X509_LOOKUP_hash();
const X509_LOOKUP_METHOD* X509_LOOKUP_callback();
const X509_LOOKUP_METHOD* X509_LOOKUP_hash_dir();
const X509_LOOKUP_METHOD* X509_LOOKUP_file();

// The loaders of the file lookup: into the store's current lookup (or ctx
// itself outside a store). 1, or 0 with an X509 entry.
int X509_load_cert_file(X509_LOOKUP* ctx, const char* file, int type);
int X509_load_crl_file(X509_LOOKUP* ctx, const char* file, int type);

// ---- hashed-directory names: a letter and 40 hex digits of SHA-1, in a
// block the caller releases with CRYPTO_free; NULL on failure ----
char* X509_subject_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts);
char* X509_issuer_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts);
char* X509_crl_issuer_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts);
char* X509_crl_subject_keyid_hash(X509_NAME* name, const X509_EXTENSIONS* exts);
char* X509_issuer_serial_hash(X509_NAME* name, const ::ASN1_INTEGER* serial);

// ---- verification context ----
int X509_STORE_CTX_init(X509_STORE_CTX* ctx, X509_STORE* store, X509* x, Stack<X509>* untrusted);
void X509_STORE_CTX_cleanup(X509_STORE_CTX* ctx);
int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx);
void X509_STORE_CTX_set_error(X509_STORE_CTX* ctx, int error);
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx);
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx);
Stack<X509>* X509_STORE_CTX_get_chain(const X509_STORE_CTX* ctx);
void X509_STORE_CTX_set_cert(X509_STORE_CTX* ctx, X509* x);
void X509_STORE_CTX_set_chain(X509_STORE_CTX* ctx, Stack<X509>* untrusted);
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int idx);
int X509_STORE_CTX_set_ex_data(X509_STORE_CTX* ctx, int idx, void* data);
// A new process-wide index, from 1 (0 is the verification record's).
int X509_STORE_CTX_get_ex_new_index(long argl, void* argp, void* new_func, void* dup_func, void* free_func);
int null_callback(int ok, X509_STORE_CTX* ctx);

// Application data helpers shared by stores and contexts.
void* CRYPTO_get_ex_data(const CRYPTO_EX_DATA* ad, int idx);
int CRYPTO_set_ex_data(CRYPTO_EX_DATA* ad, int idx, void* data);
void CRYPTO_free_ex_data(CRYPTO_EX_DATA* ad);

}  // namespace vorna
