#include "certmodel/crl.hpp"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "certmodel/pem.hpp"
#include "certmodel/t_x509.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/v3ext_add.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_split.hpp"
#include "certmodel/x_all_keys.hpp"
#include "core/a_time.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
constexpr int kCadbLib = 66;

// The name as X509_NAME_print writes it at indent 0, in a new BUFFER.
BUFFER* name_print_text(const X509_NAME* name) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  BUFFER* out = nullptr;
  if (X509_NAME_print(b, name, 0) == 1) out = BUFFER_bio_read(b, 0);
  if (out == nullptr && ::BIO_ctrl_pending(b) == 0) out = BUFFER_new();
  ::BIO_free(b);
  return out;
}

struct tm* time_copy(const ::ASN1_TIME* t) {
  auto* tm = static_cast<struct tm*>(std::calloc(1, sizeof(struct tm)));
  if (tm == nullptr) return nullptr;
  if (vorna::ASN1_TIME_to_tm(t, tm) == nullptr) {
    std::free(tm);
    return nullptr;
  }
  return tm;
}

// Every REVOKED lives in a slot that names the block it was carved from: none
// for an entry made alone (REVOKED_new), else the pool in which a split lays
// out all entries of a list at once. A pool counts the entries not yet
// released, plus one for the split that fills it, and goes with the last.
struct RevokedPool {
  std::atomic<long> live;
};

struct RevokedSlot {
  RevokedPool* pool;
  REVOKED r;
  BUFFER serial;             // the record of a pooled entry's serial
  unsigned char bytes[24];   // its bytes and their 0 byte when they fit
};

constexpr size_t kPoolHead =
    (sizeof(RevokedPool) + alignof(RevokedSlot) - 1) / alignof(RevokedSlot) * alignof(RevokedSlot);

RevokedSlot* slot_of(REVOKED* r) {
  return reinterpret_cast<RevokedSlot*>(reinterpret_cast<char*>(r) - offsetof(RevokedSlot, r));
}

void pool_release(RevokedPool* pool) {
  if (pool->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pool->~RevokedPool();
    std::free(pool);
  }
}

// Room for n entries; NULL with (66, 158, 33).
RevokedPool* pool_new(int n) {
  void* mem = static_cast<size_t>(n) <= (SIZE_MAX - kPoolHead) / sizeof(RevokedSlot)
                  ? std::malloc(kPoolHead + static_cast<size_t>(n) * sizeof(RevokedSlot))
                  : nullptr;
  if (mem == nullptr) {
    VORNA_ERR(kLib, CADB_F_REVOKED_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return new (mem) RevokedPool{1};
}

// The i-th entry of the pool, zeroed and counted.
REVOKED* pool_entry(RevokedPool* pool, int i) {
  auto* slot = reinterpret_cast<RevokedSlot*>(reinterpret_cast<char*>(pool) + kPoolHead) + i;
  slot->pool = pool;
  std::memset(&slot->r, 0, sizeof slot->r);
  slot->serial = BUFFER{};
  pool->live.fetch_add(1, std::memory_order_relaxed);
  return &slot->r;
}

// The serial's bytes as ASN1_INTEGER_buffer_copy copies them. A pooled entry
// keeps the BUFFER record in its slot, and the bytes too when they fit (a
// serial has at most 20 octets); longer ones get a block of the memory hooks,
// as every BUFFER's bytes. Where that block cannot be had, the copy is left
// to BUFFER_fill, which reports the failure.
BUFFER* serial_copy(const ::ASN1_STRING* s, REVOKED* rev) {
  const unsigned char* src = ::ASN1_STRING_get0_data(s);
  const int len = src != nullptr ? ::ASN1_STRING_length(s) : 0;
  RevokedSlot* slot = slot_of(rev);
  if (slot->pool == nullptr || len < 0 || len == INT_MAX) return ASN1_INTEGER_buffer_copy(s);
  auto* data = static_cast<size_t>(len) < sizeof slot->bytes
                   ? slot->bytes
                   : static_cast<unsigned char*>(vorna::CRYPTO_malloc(static_cast<size_t>(len) + 1));
  if (data == nullptr) return ASN1_INTEGER_buffer_copy(s);
  if (len > 0) std::memcpy(data, src, static_cast<size_t>(len));
  data[len] = 0;
  slot->serial.data = data;
  slot->serial.length = len;
  return &slot->serial;
}

// The entry's view: serial as read, date, parsed extensions and their views.
// The failing step's reason is stored in *reason. A list that no other thread
// can reach yet (shared false) has its extension values decoded in place.
REVOKED* revoked_split(const X509_REVOKED* r, REVOKED* rev, bool shared, int* reason) {
  const ::ASN1_STRING* serial = r->serial_as_read != nullptr ? r->serial_as_read : r->serialNumber;
  rev->serial = serial != nullptr ? serial_copy(serial, rev) : nullptr;
  if (rev->serial == nullptr) {
    *reason = kCadbLib;
  } else if (vorna::ASN1_TIME_to_tm(r->revocationDate, &rev->date) == nullptr) {
    *reason = CADB_R_INVALID_DATA;
  } else if (r->extensions == nullptr) {
    return rev;
  } else if ((rev->v3exts = shared ? V3EXT_X509_REVOKED_EXTENSIONS_parse(r)
                                    : V3EXT_EXTENSIONS_parse_private(r->extensions)) == nullptr ||
             (rev->extensions = CADB_V3EXT_parse_extensions(rev->v3exts)) == nullptr) {
    *reason = kCadbLib;
  } else {
    return rev;
  }
  REVOKED_free(rev);
  return nullptr;
}

// Reason 12 and the caller's "CADB lib" entry.
template <class T>
T* fail_internal(int func) {
  VORNA_ERR(kLib, func, ERR_R_INTERNAL_ERROR);
  return nullptr;
}

}  // namespace

CRL* CRL_new() {
  auto* crl = static_cast<CRL*>(std::calloc(1, sizeof(CRL)));
  if (crl == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  crl->valid = -1;
  return crl;
}

void CRL_clean(CRL* crl) {
  if (crl == nullptr) return;
  std::free(crl->last_update);
  std::free(crl->next_update);
  ATTRIBUTE_free(crl->issuer);
  REVOKED_list_free(crl->revoked);
  X509_CRL_free(crl->crl);
  CADB_V3EXT_free_extensions(crl->extensions);
  BUFFER_free(crl->issuer_text);
  CERT_free(crl->issuer_cert);
  stack_pop_free(crl->errors, X509_VERIFY_ERROR_free);
  std::memset(crl, 0, sizeof *crl);
}

void CRL_free(CRL* crl) {
  if (crl == nullptr) return;
  CRL_clean(crl);
  std::free(crl);
}

namespace {

CRL* split(X509_CRL* x, bool shared) {
  if (x == nullptr || x->crl == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_SPLIT, ERR_R_INTERNAL_ERROR);
    VORNA_ERR(kLib, CADB_F_CRL_SPLIT, kCadbLib);
    return nullptr;
  }
  CRL* crl = CRL_new();
  if (crl == nullptr) {
    VORNA_ERR(kLib, CADB_F_CRL_SPLIT, kCadbLib);
    return nullptr;
  }
  CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509_CRL);
  crl->crl = x;
  const X509_CRL_INFO* ci = x->crl;
  int reason = 0;
  crl->version = ci->version != nullptr ? static_cast<int>(::ASN1_INTEGER_get(ci->version)) : 0;
  crl->signature = ci->sig_alg != nullptr ? OBJ_obj2nid(ci->sig_alg->algorithm) : 0;

  crl->issuer = X509_NAME_split(ci->issuer);
  if ((crl->issuer == nullptr && X509_NAME_entry_count(ci->issuer) > 0) ||
      (crl->issuer_text = name_print_text(ci->issuer)) == nullptr) {
    reason = kCadbLib;
  } else if ((crl->last_update = time_copy(ci->lastUpdate)) == nullptr ||
             (ci->nextUpdate != nullptr && (crl->next_update = time_copy(ci->nextUpdate)) == nullptr)) {
    reason = CADB_R_INVALID_DATA;
  }
  const int n = stack_num(ci->revoked);
  crl->revoked_count = n;
  if (reason == 0 && n > 0) {
    // Sized once: growing a large stack step by step reallocates it each time.
    crl->revoked = REVOKED_list_new();
    if (crl->revoked == nullptr || !stack_reserve(crl->revoked, n)) reason = ERR_R_MALLOC_FAILURE;
  }
  // The entries come from one pool, so a large list costs one allocation for
  // its records instead of one each.
  RevokedPool* pool = reason == 0 && n > 0 ? pool_new(n) : nullptr;
  if (reason == 0 && n > 0 && pool == nullptr) reason = ERR_R_MALLOC_FAILURE;
  for (int i = 0; reason == 0 && i < n; ++i) {
    REVOKED* rev = revoked_split(stack_value(ci->revoked, i), pool_entry(pool, i), shared, &reason);
    // The stack holds room for every entry: a push allocates nothing.
    if (rev != nullptr) stack_push_reserved(crl->revoked, rev);
  }
  if (pool != nullptr) pool_release(pool);
  if (reason == 0 && stack_num(ci->extensions) > 0) {
    V3EXTS* list = shared ? V3EXT_X509_CRL_EXTENSIONS_parse(x) : V3EXT_EXTENSIONS_parse_private(ci->extensions);
    if (list == nullptr || (crl->extensions = CADB_V3EXT_parse_extensions(list)) == nullptr) reason = kCadbLib;
    V3EXTS_free(list);
  }
  if (reason != 0) {
    CRL_free(crl);
    if (reason != kCadbLib) VORNA_ERR(kLib, CADB_F_CRL_SPLIT, reason);
    VORNA_ERR(kLib, CADB_F_CRL_SPLIT, kCadbLib);
    return nullptr;
  }
  return crl;
}

}  // namespace

CRL* CRL_split(X509_CRL* x, long) { return split(x, true); }

X509_CRL* CRL_read_bio(int format, ::BIO* bp) {
  switch (format) {
    case CADB_FORMAT_DER:
      return vorna::d2i_X509_CRL_bio(bp, nullptr);
    case CADB_FORMAT_PEM:
      return vorna::PEM_read_bio_X509_CRL(bp, nullptr, nullptr, nullptr);
    default:
      VORNA_ERR(kLib, CADB_F_CRL_READ_BIO, CADB_R_ENCODE_TYPE);
      return nullptr;
  }
}

namespace {

// One decoding attempt on a fresh memory stream holding the bytes.
X509_CRL* crl_decode(int format, const void* data, int length) {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  X509_CRL* x = nullptr;
  if (length == 0 || ::BIO_write(b, data, length) == length) x = CRL_read_bio(format, b);
  ::BIO_free(b);
  return x;
}

}  // namespace

CRL* CRL_read_buffer(int format, const void* data, int length, long) {
  if (data == nullptr) return nullptr;
  if (format != CADB_FORMAT_DETECT && format != CADB_FORMAT_DER && format != CADB_FORMAT_PEM) {
    VORNA_ERR(kLib, CADB_F_CRL_READ_BUFFER, CADB_R_ENCODE_TYPE);
    return nullptr;
  }
  X509_CRL* x = nullptr;
  if (length >= 0) {
    if (format == CADB_FORMAT_DETECT) {
      x = crl_decode(CADB_FORMAT_DER, data, length);
      if (x == nullptr) {
        ERR_clear_error();
        x = crl_decode(CADB_FORMAT_PEM, data, length);
        if (x == nullptr) ERR_clear_error();
      }
    } else {
      x = crl_decode(format, data, length);
    }
  }
  // The list just decoded is this call's alone until the view is returned.
  CRL* crl = x != nullptr ? split(x, false) : nullptr;
  X509_CRL_free(x);
  if (crl == nullptr) VORNA_ERR(kLib, CADB_F_CRL_READ_BUFFER, kCadbLib);
  return crl;
}

CRL* CRL_read(const void* data, int length) { return CRL_read_buffer(CADB_FORMAT_DETECT, data, length, -1); }

BUFFER* CRL_get(const CRL* crl, int format) {
  if (crl == nullptr || crl->crl == nullptr) return fail_internal<BUFFER>(CADB_F_X_GET);
  BUFFER* out = nullptr;
  if (format == CADB_FORMAT_PEM || format == CADB_FORMAT_TEXT) {
    ::BIO* b = ::BIO_new(BIO_s_mem());
    if (b != nullptr) {
      const int ok = format == CADB_FORMAT_PEM ? PEM_write_bio_X509_CRL(b, crl->crl) : X509_CRL_print(b, crl->crl);
      if (ok == 1) out = BUFFER_bio_read(b, 0);
      ::BIO_free(b);
    }
  } else {
    out = x2der(crl->crl, reinterpret_cast<::i2d_of_void*>(i2d_X509_CRL));
  }
  if (out == nullptr) VORNA_ERR(kLib, CADB_F_X_GET, kCadbLib);
  return out;
}

int CRL_verify_by_CERT(const CRL* crl, const CERT* cert) {
  if (crl == nullptr || crl->crl == nullptr || cert == nullptr || cert->x509 == nullptr) return 0;
  EVP_PKEY* key = X509_get_pubkey(cert->x509);
  if (key == nullptr) return -1;
  const int r = X509_CRL_verify(crl->crl, key);
  EVP_PKEY_free(key);
  return r;
}

REVOKED* REVOKED_new() {
  auto* slot = static_cast<RevokedSlot*>(std::calloc(1, sizeof(RevokedSlot)));
  if (slot == nullptr) {
    VORNA_ERR(kLib, CADB_F_REVOKED_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return &slot->r;
}

void REVOKED_free(REVOKED* r) {
  if (r == nullptr) return;
  RevokedSlot* slot = slot_of(r);
  if (r->serial == &slot->serial && slot->serial.data == slot->bytes) {
    secure_zero(slot->bytes, sizeof slot->bytes);
  } else if (r->serial == &slot->serial) {
    BUFFER_clean(r->serial);
  } else {
    BUFFER_free(r->serial);
  }
  CADB_V3EXT_free_extensions(r->extensions);
  V3EXTS_free(r->v3exts);
  if (slot->pool == nullptr) {
    std::free(slot);
  } else {
    pool_release(slot->pool);
  }
}

REVOKED_LIST* REVOKED_list_new() { return stack_new<REVOKED>(); }

void REVOKED_list_free(REVOKED_LIST* list) { stack_pop_free(list, REVOKED_free); }

int REVOKED_list_add(REVOKED_LIST* list, const BUFFER* serial, const struct tm* date, V3EXTS** exts) {
  if (list == nullptr || serial == nullptr || serial->length < 0 || (serial->length > 0 && serial->data == nullptr)) {
    VORNA_ERR(kLib, CADB_F_REVOKED_LIST_ADD, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  REVOKED* r = REVOKED_new();
  if (r == nullptr || (r->serial = BUFFER_fill(serial->data, serial->length)) == nullptr || !stack_push(list, r)) {
    REVOKED_free(r);
    VORNA_ERR(kLib, CADB_F_REVOKED_LIST_ADD, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  if (date != nullptr) {
    r->date = *date;
  } else {
    get_gmtm(&r->date);
  }
  if (exts != nullptr) {
    r->v3exts = *exts;
    *exts = nullptr;
  }
  return 1;
}

}  // namespace vorna
