/*
 * Makes parameter records for key types 116, 177 and 181 from encoded bytes, built-in values,
 * fresh DSA generation, or an existing key or certificate, and turns them back into DER, PEM or
 * text. Reading runs from PKEY_PARAMS_read_buffer to a reader for the kind, which tries the
 * encodings on a memory BIO, and ends in wrap, where an EVP_PKEY owned by the record takes the
 * decoded object. Copying from a key uses the same route after encoding to DER, so the copy shares
 * nothing with the key. The split functions give records with type and bits but no key, which
 * PKEY_PARAMS_get refuses.
 */
#include "keystore/pkey_params.hpp"

#include <cstdlib>
#include <cstring>

#include "certmodel/pem.hpp"
#include "certmodel/pem_util.hpp"
#include "certmodel/t_pkey.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/util.hpp"
#include "keystore/cadb_dsa.hpp"
#include "keystore/cadb_err.hpp"
#include "publickey/classic_gen.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/r3410_asn1.hpp"

namespace vorna {
namespace {


void put(int func, int reason) { VORNA_ERR(ERR_LIB_CADB, func, reason); }

// These wrappers give the encoders one void* signature, so the copying and encoding code below can
// handle the three kinds alike.
int i2d_r3410(void* k, unsigned char** pp) { return i2d_R3410params(static_cast<GOSTS*>(k), pp); }
int i2d_ecgost_explicit(void* k, unsigned char** pp) { return i2d_ECGOSTparams_explicit(static_cast<ECGOST*>(k), pp); }
int i2d_dsa(void* k, unsigned char** pp) { return ::i2d_DSAparams(static_cast<::DSA*>(k), pp); }
::DSA* d2i_dsa(::DSA** a, const unsigned char** pp, long len) {
  ::ERR_set_mark();
  ::DSA* d = ::d2i_DSAparams(a, pp, len);
  ::ERR_pop_to_mark();
  // The mark above and the pop to it discard the errors of a failed decode, which is an expected
  // outcome while encodings are being tried; the NULL result still tells the caller.
  return d;
}

// The size is the bit length of p, so a p of 1024 bits gives 1024. A type 181 object without a
// curve gives 0, but a DSA object must have its p set before it comes here.
int bits_of(int type, const void* obj) {
  switch (type) {
    case 177: return BN_num_bits(static_cast<const GOSTS*>(obj)->p);
    case 181: {
      const ECURVE* c = static_cast<const ECGOST*>(obj)->curve;
      return c != nullptr ? BN_num_bits(c->p) : 0;
    }
    default: return ::BN_num_bits(::DSA_get0_p(static_cast<const ::DSA*>(obj)));
  }
}

// Any type other than 177 and 181 is freed as DSA, so type and object have to match.
void free_obj(int type, void* obj) {
  if (type == 177) GOSTS_free(static_cast<GOSTS*>(obj));
  else if (type == 181) ECGOST_free(static_cast<ECGOST*>(obj));
  else ::DSA_free(static_cast<::DSA*>(obj));
}

// A record holding obj (owned from here on) in an EVP_PKEY of the type.
PKEY_PARAMS* wrap(int type, void* obj, int func) {
  // No error is queued for a missing object.
  if (obj == nullptr) return nullptr;
  PKEY_PARAMS* r = PKEY_PARAMS_new();
  EVP_PKEY* evp = r != nullptr ? EVP_PKEY_new() : nullptr;
  if (evp == nullptr || !EVP_PKEY_assign(evp, type, obj)) {
    // Without an EVP_PKEY nothing else owns obj, and this function has promised to take it over,
    // so it is freed here.
    if (evp == nullptr) free_obj(type, obj);
    EVP_PKEY_free(evp);
    // The key field of r is still NULL at this point, so freeing the record does not release evp a
    // second time.
    PKEY_PARAMS_free(r);
    put(func, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  r->type = type;
  // obj now belongs to evp but stays alive with it, so it can still be measured.
  r->bits = bits_of(type, obj);
  r->key = evp;
  return r;
}

template <class T>
T* read_bio_as(int mode, ::BIO* bp, T* (*d2i)(T**, const unsigned char**, long),
               T* (*pem)(::BIO*, T**, pem_password_cb, void*), int func) {
  // This layer handles one definite encoding per call; read_kind has already turned the "any" mode
  // into single tries.
  if (mode != PKEY_PARAMS_MODE_DER && mode != PKEY_PARAMS_MODE_PEM) {
    put(func, CADB_R_INVALID_ENCODE_TYPE);
    return nullptr;
  }
  T* obj = mode == PKEY_PARAMS_MODE_DER ? ASN1_d2i_bio<T, const unsigned char>(nullptr, d2i, bp, nullptr)
                                        : pem(bp, nullptr, nullptr, nullptr);
  if (obj == nullptr) put(func, CADB_R_NESTED);
  return obj;
}

// The per-kind reader over a memory stream: mode 0 tries DER, then PEM.
template <class T>
PKEY_PARAMS* read_kind(int type, int mode, const unsigned char* data, int len, T* (*reader)(int, ::BIO*), int func) {
  // NULL data returns without queuing an error, whereas a bad mode does queue one.
  if (data == nullptr) return nullptr;
  if (mode < PKEY_PARAMS_MODE_ANY || mode > PKEY_PARAMS_MODE_PEM) {
    put(func, CADB_R_INVALID_ENCODE_TYPE);
    return nullptr;
  }
  ::BIO* in = ::BIO_new(BIO_s_mem());
  if (in == nullptr) {
    put(func, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  T* obj = nullptr;
  // A definite mode makes first and last equal, so the loop runs once. The "any" mode runs from
  // DER to PEM and stops at the first object decoded.
  const int first = mode == PKEY_PARAMS_MODE_ANY ? PKEY_PARAMS_MODE_DER : mode;
  const int last = mode == PKEY_PARAMS_MODE_ANY ? PKEY_PARAMS_MODE_PEM : mode;
  for (int m = first; m <= last && obj == nullptr; m++) {
    // The errors left by the DER try are dropped, so that a PEM success does not leave them in the
    // queue.
    if (m != first) ERR_clear_error();
    ::BIO_ctrl(in, BIO_CTRL_RESET, 0, nullptr);
    // A memory BIO hands out its bytes once, so each try starts from an emptied stream that is
    // filled again. A length of zero or less never reaches the reader and ends as a failure.
    if (len > 0 && ::BIO_write(in, data, len) == len) obj = reader(m, in);
  }
  ::BIO_free(in);
  if (obj == nullptr) {
    // With a definite mode the reader's own error stands; only when both encodings were tried is
    // the encoding reported as invalid.
    if (mode == PKEY_PARAMS_MODE_ANY) put(func, CADB_R_INVALID_ENCODE_TYPE);
    return nullptr;
  }
  return wrap(type, obj, func);
}

// A copy of the parameters of a key object by an encode-and-decode round trip.
PKEY_PARAMS* params_of(EVP_PKEY* evp, int func) {
  if (evp == nullptr || evp->key.ptr == nullptr) {
    put(func, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const int type = evp->type;
  // Only these three types can be copied; an EVP_PKEY of type 271, 388 or 389 ends in the
  // unknown-algorithm error.
  BUFFER* der = nullptr;
  if (type == 177) der = x2der(evp->key.gosts, reinterpret_cast<::i2d_of_void*>(i2d_r3410));
  else if (type == 181) der = x2der(evp->key.ecgost, reinterpret_cast<::i2d_of_void*>(i2d_ecgost_explicit));
  else if (type == 116) der = x2der(evp->key.dsa, reinterpret_cast<::i2d_of_void*>(i2d_dsa));
  else {
    put(func, CADB_R_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  // The bytes were just encoded as DER, so that mode is named and no PEM try follows.
  PKEY_PARAMS* r = der != nullptr ? PKEY_PARAMS_read_buffer(type, PKEY_PARAMS_MODE_DER, der->data, der->length, 0)
                                  : nullptr;
  BUFFER_free(der);
  if (r == nullptr) put(func, CADB_R_NESTED);
  return r;
}

// A record with the type and bits of a key object only.
PKEY_PARAMS* split_only(int type, const void* obj, int func) {
  // The object is only measured. It stays with the caller, and the record's key field remains
  // NULL.
  if (obj == nullptr) return nullptr;
  PKEY_PARAMS* r = PKEY_PARAMS_new();
  if (r == nullptr) return nullptr;
  r->type = type;
  r->bits = bits_of(type, obj);
  (void)func;
  return r;
}

}  // namespace

PKEY_PARAMS* PKEY_PARAMS_new() {
  auto* r = static_cast<PKEY_PARAMS*>(std::calloc(1, sizeof(PKEY_PARAMS)));
  if (r == nullptr) put(CADB_F_PKEY_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
  return r;
}

void PKEY_PARAMS_clean(PKEY_PARAMS* params) {
  if (params == nullptr) return;
  EVP_PKEY_free(params->key);
  // Zeroing also clears the key pointer, so a cleaned record can be cleaned again, filled anew or
  // freed.
  std::memset(params, 0, sizeof *params);
}

void PKEY_PARAMS_free(PKEY_PARAMS* params) {
  if (params == nullptr) return;
  PKEY_PARAMS_clean(params);
  std::free(params);
}

GOSTS* R3410_PARAMS_read_bio(int mode, ::BIO* bp) {
  return read_bio_as<GOSTS>(mode, bp, d2i_R3410params, PEM_read_bio_R3410params, CADB_F_R3410_PARAMS_READ_BIO);
}

ECGOST* ECGOST_PARAMS_read_bio(int mode, ::BIO* bp) {
  return read_bio_as<ECGOST>(mode, bp, d2i_ECGOSTparams, PEM_read_bio_ECGOSTparams, CADB_F_ECGOST_PARAMS_READ_BIO);
}

::DSA* DSA_PARAMS_read_bio(int mode, ::BIO* bp) {
  return read_bio_as<::DSA>(mode, bp, d2i_dsa, vorna::PEM_read_bio_DSAparams, CADB_F_DSA_PARAMS_READ_BIO);
}

// The last argument is ignored; it gives the three readers the common signature that the table in
// PKEY_PARAMS_read_buffer needs.
PKEY_PARAMS* R3410_PARAMS_read_buffer(int mode, const unsigned char* data, int len, int) {
  return read_kind<GOSTS>(177, mode, data, len, R3410_PARAMS_read_bio, CADB_F_R3410_PARAMS_READ_BUFFER);
}

PKEY_PARAMS* ECGOST_PARAMS_read_buffer(int mode, const unsigned char* data, int len, int) {
  return read_kind<ECGOST>(181, mode, data, len, ECGOST_PARAMS_read_bio, CADB_F_ECGOST_PARAMS_READ_BUFFER);
}

PKEY_PARAMS* DSA_PARAMS_read_buffer(int mode, const unsigned char* data, int len, int) {
  return read_kind<::DSA>(116, mode, data, len, DSA_PARAMS_read_bio, CADB_F_DSA_PARAMS_READ_BUFFER);
}

PKEY_PARAMS* PKEY_PARAMS_read_buffer(int type, int mode, const unsigned char* data, int len, int flags) {
  switch (type) {
    // Type 0 means the kind is unknown, and the first reader that succeeds decides it. In the
    // "any" mode, DSA parameters in PEM are reached on the sixth try, after DER and PEM for each
    // of the two GOST kinds and DER for DSA.
    case 0: {
      using Reader = PKEY_PARAMS* (*)(int, const unsigned char*, int, int);
      const Reader readers[] = {R3410_PARAMS_read_buffer, ECGOST_PARAMS_read_buffer, DSA_PARAMS_read_buffer};
      for (Reader rd : readers) {
        PKEY_PARAMS* r = rd(mode, data, len, flags);
        if (r != nullptr) return r;
        // The errors of a kind that did not match are dropped; if none matches, a single
        // unknown-algorithm error remains.
        ERR_clear_error();
      }
      put(CADB_F_PKEY_PARAMS_READ_BUFFER, CADB_R_UNKNOWN_ALGORITHM);
      return nullptr;
    }
    case 177: return R3410_PARAMS_read_buffer(mode, data, len, flags);
    case 181: return ECGOST_PARAMS_read_buffer(mode, data, len, flags);
    case 116: return DSA_PARAMS_read_buffer(mode, data, len, flags);
    default:
      put(CADB_F_PKEY_PARAMS_READ_BUFFER, CADB_R_UNKNOWN_ALGORITHM);
      return nullptr;
  }
}

PKEY_PARAMS* PKEY_PARAMS_read(const unsigned char* data, int len) {
  return PKEY_PARAMS_read_buffer(0, PKEY_PARAMS_MODE_ANY, data, len, 0);
}

BUFFER* PKEY_PARAMS_get(PKEY_PARAMS* params, int format) {
  if (params == nullptr || params->key == nullptr || params->key->key.ptr == nullptr) {
    put(CADB_F_PKEY_PARAMS_READ_BUFFER, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // obj is borrowed from the record, which still owns it after encoding.
  void* obj = params->key->key.ptr;
  pem_i2d_fn i2d = nullptr;
  const char* label = nullptr;
  switch (params->type) {
    case 177: i2d = i2d_r3410; label = PEM_STRING_R3410PARAMS; break;
    case 181: i2d = i2d_ecgost_explicit; label = PEM_STRING_ECGOSTPARAMS; break;
    case 116: i2d = i2d_dsa; label = PEM_STRING_DSAPARAMS; break;
    default:
      put(CADB_F_PKEY_PARAMS_READ_BUFFER, CADB_R_UNKNOWN_ALGORITHM);
      return nullptr;
  }
  if (format == PKEY_FORMAT_PEM) return x2pem(obj, reinterpret_cast<::i2d_of_void*>(i2d), label, 0, nullptr, 0);
  // Any format that is neither PEM nor text gives DER, so an unknown format value is not an error.
  if (format != PKEY_PARAMS_FORMAT_TEXT) return x2der(obj, reinterpret_cast<::i2d_of_void*>(i2d));
  ::BIO* b = ::BIO_new(BIO_s_mem());
  if (b == nullptr) return nullptr;
  int ok = 0;
  if (params->type == 177) ok = R3410params_print(b, static_cast<GOSTS*>(obj));
  else if (params->type == 181) ok = ECGOSTparams_print(b, static_cast<ECGOST*>(obj));
  else ok = vorna::DSAparams_print(b, static_cast<::DSA*>(obj));
  char* p = nullptr;
  // This points p at memory inside the BIO, so the text has to be copied out before the BIO is
  // freed.
  const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  BUFFER* out = ok > 0 && p != nullptr && n > 0 ? BUFFER_fill(p, static_cast<int>(n)) : nullptr;
  ::BIO_free(b);
  if (out == nullptr) put(CADB_F_PKEY_PARAMS_READ_BUFFER, CADB_R_NESTED);
  return out;
}

PKEY_PARAMS* PKEY_PARAMS_default(int type) {
  if (type == 116) {
    ::DSA* d = ::DSA_new();
    ::BIGNUM* p = ::BN_bin2bn(DSA_get_p_parameter(), DSA_P_PARAMETER_SIZE, nullptr);
    ::BIGNUM* q = ::BN_bin2bn(DSA_get_q_parameter(), DSA_Q_PARAMETER_SIZE, nullptr);
    ::BIGNUM* g = ::BN_bin2bn(DSA_get_g_parameter(), DSA_G_PARAMETER_SIZE, nullptr);
    // One test covers every failed allocation and a refused hand-over. In all those cases the
    // numbers still belong to this function, so each is freed along with d.
    if (d == nullptr || p == nullptr || q == nullptr || g == nullptr || ::DSA_set0_pqg(d, p, q, g) != 1) {
      ::BN_free(p);
      ::BN_free(q);
      ::BN_free(g);
      ::DSA_free(d);
      put(CADB_F_PKEY_PARAMS_NEW, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
    return wrap(116, d, CADB_F_PKEY_PARAMS_NEW);
  }
  if (type == 181) {
    ECGOST* k = ECGOST_new(nullptr);
    if (k == nullptr) {
      put(CADB_F_PKEY_PARAMS_NEW, CADB_R_NESTED);
      return nullptr;
    }
    PKEY_PARAMS* r = wrap(181, k, CADB_F_PKEY_PARAMS_NEW);
    if (r != nullptr) EVP_PKEY_save_parameters(r->key, 1);
    return r;
  }
  put(CADB_F_PKEY_PARAMS_NEW, CADB_R_UNKNOWN_ALGORITHM);
  return nullptr;
}

PKEY_PARAMS* PKEY_PARAMS_generate(int type, int bits, PKEY_GEN_CB cb) {
  // Only DSA parameters can be generated; the GOST kinds are refused before any work starts.
  if (type != 116) {
    put(CADB_F_PKEY_PARAMS_GENERATE, CADB_R_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  ::DSA* d = DSA_generate_parameters(bits, nullptr, 0, nullptr, nullptr, cb, nullptr);
  if (d == nullptr) {
    put(CADB_F_PKEY_PARAMS_GENERATE, CADB_R_NESTED);
    return nullptr;
  }
  PKEY_PARAMS* r = wrap(116, d, CADB_F_PKEY_PARAMS_GENERATE);
  // The record reports the size asked for, replacing the length that wrap measured from p.
  if (r != nullptr) r->bits = bits;
  return r;
}

PKEY_PARAMS* PKEY_PARAMS_from_PKEY(PKEY* pkey) {
  if (pkey == nullptr || pkey->key == nullptr) {
    put(CADB_F_PKEY_PARAMS_NEW, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return params_of(pkey->key, CADB_F_PKEY_PARAMS_NEW);
}

PKEY_PARAMS* PKEY_PARAMS_from_CERT(CERT* cert) {
  // An empty certificate record is refused like a NULL one, since the key is taken from its X509
  // object.
  if (cert == nullptr || cert->x509 == nullptr) {
    put(CADB_F_PKEY_PARAMS_NEW, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  EVP_PKEY* evp = X509_get_pubkey(cert->x509);
  if (evp == nullptr) {
    put(CADB_F_PKEY_PARAMS_NEW, CADB_R_NESTED);
    return nullptr;
  }
  PKEY_PARAMS* r = params_of(evp, CADB_F_PKEY_PARAMS_NEW);
  // X509_get_pubkey gave a reference of its own; the parameters have been copied by now, so it is
  // released whether or not the copy worked.
  EVP_PKEY_free(evp);
  return r;
}

PKEY_PARAMS* R3410_split(GOSTS* key) { return split_only(177, key, CADB_F_R3410_SPLIT); }
PKEY_PARAMS* ECGOST_split(ECGOST* key) {
  // A key without a curve gives NULL here and not a record of 0 bits.
  return key != nullptr && key->curve != nullptr ? split_only(181, key, CADB_F_ECGOST_SPLIT) : nullptr;
}
PKEY_PARAMS* DSA_split(::DSA* key) {
  // p is tested first because bits_of measures it without a check of its own.
  return key != nullptr && ::DSA_get0_p(key) != nullptr ? split_only(116, key, CADB_F_DSA_SPLIT) : nullptr;
}

// These two adapt the typed release functions to a plain void* signature.
void _GOSTS_free(void* key) { GOSTS_free(static_cast<GOSTS*>(key)); }
void _ECGOST_free(void* key) { ECGOST_free(static_cast<ECGOST*>(key)); }

}  // namespace vorna
