// The parsed view of a certificate revocation list and what stands around it:
// the readers (DER, PEM or both tried in turn), the writer to DER, PEM or
// text, the revoked entries that the maker takes, signature checks by a
// certificate's key, and the small CRL_CTX, LDAP_CTX and CRL_VAL records.
//
// Errors go under library 66 with the function codes below; a step that
// fails is reported with reason 66 "CADB lib" for the calling function.
#pragma once

#include <pthread.h>

#include <ctime>

#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/cert_split.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509_crl.hpp"
#include "core/buffer.hpp"
#include "core/util.hpp"

namespace vorna {

enum : int {
  CADB_F_CRL_NEW = 151,
  CADB_F_CRL_READ_BIO = 152,
  CADB_F_CRL_READ_BUFFER = 153,
  CADB_F_CRL_SPLIT = 156,
  CADB_F_CRL_MAKE = 157,
  CADB_F_REVOKED_NEW = 158,
  CADB_F_REVOKED_LIST_ADD = 203,
  CADB_F_CRL_CTX_NEW = 338,
  CADB_F_CRL_VAL_NEW = 339,
  CADB_F_CRL_CTX = 345,
  CADB_F_LDAP_CTX_NEW = 355,
  CADB_F_LDAP_CTX_SET_HOST = 356,
};
// Shared with the request and SPKAC writers.
inline constexpr int CADB_F_X_GET = 115;

enum : int {
  CADB_R_ENCODE_TYPE = 102,
  CADB_R_ISSUER_IS_EMPTY = 110,
  CADB_R_INVALID_DATA = 111,
  CADB_R_KEYS_MISMATCH = 125,
};

// Reader and writer formats.
inline constexpr int CADB_FORMAT_DETECT = 0;
inline constexpr int CADB_FORMAT_DER = 1;
inline constexpr int CADB_FORMAT_PEM = 2;
inline constexpr int CADB_FORMAT_TEXT = 5;
inline constexpr int CADB_FORMAT_BASE64 = 6;

// One problem recorded by verification; built with the store's verification.
struct X509_VERIFY_ERROR;
void X509_VERIFY_ERROR_free(X509_VERIFY_ERROR* e);

// One revoked certificate, of a parsed list or given to CRL_make.
struct REVOKED {
  BUFFER* serial;            // the INTEGER's content bytes
  struct tm date;            // revocation date, UTC
  CADB_V3EXTS* extensions;   // views of the entry extensions (parsed lists only)
  V3EXTS* v3exts;            // parsed list, or the pending list CRL_make encodes
};
using REVOKED_LIST = Stack<REVOKED>;

struct CRL {
  int version;                 // 0 for v1, 1 for v2
  int signature;               // NID of the body's signature algorithm
  int revoked_count;
  struct tm* last_update;
  struct tm* next_update;      // NULL when the list has none
  ATTRIBUTE* issuer;
  REVOKED_LIST* revoked;       // NULL when nothing is listed
  X509_CRL* crl;               // one reference held (lock 6)
  CADB_V3EXTS* extensions;     // NULL without list extensions
  BUFFER* issuer_text;
  CERT* issuer_cert;           // set by verification or path building
  int valid;                   // -1 until verified
  Stack<X509_VERIFY_ERROR>* errors;
};

// An empty view with valid -1; NULL with (66, 151, 33).
CRL* CRL_new();
// Release every part (the list's reference is dropped) and zero the record;
// CRL_free also frees it. NULL is ignored.
void CRL_clean(CRL* crl);
void CRL_free(CRL* crl);
// A new view holding a new reference to the list; flags are reserved (-1).
// NULL with (66, 156, 12) for a list without body, (66, 156, 111) for a
// time that does not read, and (66, 156, 66) for any failure.
CRL* CRL_split(X509_CRL* crl, long flags);
// Format 1 DER, 2 PEM ("X509 CRL"); other formats (66, 152, 102).
X509_CRL* CRL_read_bio(int format, ::BIO* bp);
// Format 0 tries DER, then PEM, clearing the queue after each failed try.
// NULL data gives NULL and queues nothing; a failure ends with (66, 153, 66)
// or (66, 153, 102) for another format.
CRL* CRL_read_buffer(int format, const void* data, int length, long flags);
CRL* CRL_read(const void* data, int length);
// Format 2 PEM, 5 text, anything else DER; NULL with (66, 115, 12) without a
// view, (66, 115, 66) when writing fails.
BUFFER* CRL_get(const CRL* crl, int format);
// 1 valid, 0 invalid or a missing input (nothing queued), -1 error.
int CRL_verify_by_CERT(const CRL* crl, const CERT* cert);

// A zeroed entry; NULL with (66, 158, 33).
REVOKED* REVOKED_new();
void REVOKED_free(REVOKED* r);
REVOKED_LIST* REVOKED_list_new();
void REVOKED_list_free(REVOKED_LIST* list);
// Appends an entry: a copy of the serial, the date (the current UTC time
// when NULL) and the extension list *exts, which the entry takes over (*exts
// is set to NULL). 1, or 0 with (66, 203, 12 / 33).
int REVOKED_list_add(REVOKED_LIST* list, const BUFFER* serial, const struct tm* date, V3EXTS** exts);

// Where a list comes from (a copy of its bytes or a file path, never both)
// and the view of its last successful read.
struct CRL_CTX {
  BUFFER* buffer;
  BUFFER* path;
  CRL* crl;
  pthread_mutex_t lock;
};

// NULL with (66, 338, 33).
CRL_CTX* CRL_CTX_new();
void CRL_CTX_free(CRL_CTX* ctx);
// Each drops the other source and any earlier one; NULL clears. 1 or 0.
int CRL_CTX_set_path(CRL_CTX* ctx, const char* path);
int CRL_CTX_set_buffer(CRL_CTX* ctx, const void* data, int length);
// Drops the held view, then reads the buffer or the whole file (format 0).
// 1, or 0 with (66, 345, 12) without a readable source, (66, 345, 66).
int CRL_CTX_read(CRL_CTX* ctx);
// The held view itself (not a copy).
CRL* CRL_CTX_get_crl(const CRL_CTX* ctx);
// The view's version; -1 with (66, 345, 12) without one.
int CRL_CTX_get_version(const CRL_CTX* ctx);
// The getters' texts are NUL-terminated malloc blocks the caller frees with
// free(); NULL with (66, 345, 12) without a context or view. Format 1 the
// algorithm's long name ("Unknown" without one), else its dotted OID.
char* CRL_CTX_get_signature_algorithm(const CRL_CTX* ctx, int format);
// The times as ASN1_TIME_print writes them; NULL when that text is empty.
// Without nextUpdate CRL_CTX_get_next_update gives NULL and queues nothing.
char* CRL_CTX_get_this_update(const CRL_CTX* ctx);
char* CRL_CTX_get_next_update(const CRL_CTX* ctx);
// Format 1 the one-line form, else the printed form.
char* CRL_CTX_get_issuer(const CRL_CTX* ctx, int format);
// The same values through the caller-buffer printers; 1 or 0 (an absent
// nextUpdate fails).
int CRL_CTX_get_signature_algorithm_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format);
int CRL_CTX_get_this_update_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format);
int CRL_CTX_get_next_update_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format);
int CRL_CTX_get_issuer_ex(const CRL_CTX* ctx, unsigned char* out, int* outlen, int format);

// A directory server's name; nothing else reads it.
struct LDAP_CTX {
  BUFFER* host;
  int port;
  pthread_mutex_t lock;
};
LDAP_CTX* LDAP_CTX_new();
void LDAP_CTX_free(LDAP_CTX* ctx);
// The host is replaced by a copy (NULL clears); the port changes only when
// nonzero. 1, or 0 with (66, 356, 12 / 33).
int LDAP_CTX_set_host(LDAP_CTX* ctx, const char* host, int port);

struct CRL_VAL {
  void* first;
  void* second;
};
CRL_VAL* CRL_VAL_new();
void CRL_VAL_free(CRL_VAL* v);

}  // namespace vorna
