// The time-stamp token: TSTInfo setters and getters, certificates, signing
// by the TSA and the encoding of the signed message.
#include "appservices/tsp_sign.hpp"

#include <cstdlib>
#include <vector>

#include "certmodel/t_text.hpp"
#include "certmodel/x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "messages/pk7_lib.hpp"

namespace vorna {

TIME_STAMP_TOKEN* TIME_STAMP_TOKEN_new() {
  // calloc leaves the flags 0 and the pointers NULL, which is how the rest of the code tells that
  // content, certificates and message are not there yet.
  auto* t = static_cast<TIME_STAMP_TOKEN*>(std::calloc(1, sizeof(TIME_STAMP_TOKEN)));
  if (t == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_TOKEN_NEW, TSP_R_MALLOC_FAILURE);
    return nullptr;
  }
  t->references = 1;
  return t;
}

void TIME_STAMP_TOKEN_up_ref(TIME_STAMP_TOKEN* t) {
  if (t != nullptr) CRYPTO_add_lock(&t->references, 1, CRYPTO_LOCK_TSP, __FILE__, __LINE__);
}

void TIME_STAMP_TOKEN_free(TIME_STAMP_TOKEN* t) {
  if (t == nullptr) return;
  // CRYPTO_add_lock gives back the new count, so the members go only with the last reference. A
  // token may be dropped in any state, and members can still be NULL at that point.
  if (CRYPTO_add_lock(&t->references, -1, CRYPTO_LOCK_TSP, __FILE__, __LINE__) > 0) return;
  TST_INFO_free(t->content);
  stack_pop_free(t->certificates, &X509_free);
  CMS_free(t->message);
  stack_pop_free(t->errors, &X509_VERIFY_ERROR_free);
  std::free(t);
}

namespace {

// The token's TSTInfo, made on first use; NULL with (80, func, 33).
TST_INFO* content_of(TIME_STAMP_TOKEN* t, int func) {
  if (t == nullptr) {
    TSP_ERR(func, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  if (t->content == nullptr && (t->content = TST_INFO_new()) == nullptr) TSP_ERR(func, TSP_R_MALLOC_FAILURE);
  return t->content;
}

// Common path of the TSTInfo setters: get or make the TSTInfo, run fn on it, and on failure queue
// a passed-up entry under the calling setter's code. A TSTInfo made here stays in the token even
// if fn then fails.
template <class Fn>
int forward(TIME_STAMP_TOKEN* t, int func, Fn&& fn) {
  TST_INFO* tst = content_of(t, func);
  if (tst == nullptr) return 0;
  if (!fn(tst)) {
    TSP_ERR(func, TSP_R_PASSED_UP);
    return 0;
  }
  return 1;
}

// The TSTInfo of a getter: reason 102 (or 100) when absent.
const TST_INFO* read_content(const TIME_STAMP_TOKEN* t, int func) {
  if (t == nullptr) {
    TSP_ERR(func, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  // Getters take a const token and do not make the missing part, so a token without TSTInfo is an
  // error here where a setter would fill it.
  if (t->content == nullptr) TSP_ERR(func, TSP_R_ILLEGAL_STATE);
  return t->content;
}

}  // namespace

int TIME_STAMP_TOKEN_set_policy(TIME_STAMP_TOKEN* t, const char* text, int len) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_POLICY,
                 [&](TST_INFO* tst) { return TST_INFO_set_policy(tst, text, len); });
}
int TIME_STAMP_TOKEN_set_message_imprint(TIME_STAMP_TOKEN* t, const unsigned char* der, int len) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_MESSAGE_IMPRINT,
                 [&](TST_INFO* tst) { return TST_INFO_set_message_imprint(tst, der, len); });
}
int TIME_STAMP_TOKEN_set_serial_number(TIME_STAMP_TOKEN* t, const unsigned char* bytes, int len) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_SERIAL_NUMBER,
                 [&](TST_INFO* tst) { return TST_INFO_set_serial_number(tst, bytes, len); });
}
int TIME_STAMP_TOKEN_set_gen_time(TIME_STAMP_TOKEN* t, const char* text) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_GEN_TIME,
                 [&](TST_INFO* tst) { return TST_INFO_set_gen_time(tst, text); });
}
int TIME_STAMP_TOKEN_set_accuracy(TIME_STAMP_TOKEN* t, int seconds, int millis, int micros) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_ACCURACY,
                 [&](TST_INFO* tst) { return TST_INFO_set_accuracy(tst, seconds, millis, micros); });
}
int TIME_STAMP_TOKEN_set_ordering(TIME_STAMP_TOKEN* t, int flag) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_ORDERING,
                 [&](TST_INFO* tst) { return TST_INFO_set_ordering(tst, flag); });
}
int TIME_STAMP_TOKEN_set_nonce(TIME_STAMP_TOKEN* t, const unsigned char* bytes, int len) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_NONCE,
                 [&](TST_INFO* tst) { return TST_INFO_set_nonce(tst, bytes, len); });
}
int TIME_STAMP_TOKEN_set_tsa(TIME_STAMP_TOKEN* t, X509_NAME* name) {
  return forward(t, TSP_F_TIME_STAMP_TOKEN_SET_TSA, [&](TST_INFO* tst) { return TST_INFO_set_tsa(tst, name); });
}

int TIME_STAMP_TOKEN_copy_nonce(TIME_STAMP_TOKEN* t, const TIME_STAMP_REQ* req) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_SET_NONCE;
  if (req == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  TST_INFO* tst = content_of(t, F);
  if (tst == nullptr) return 0;
  // Success without a change to the nonce: one set in the token earlier is not removed when the
  // request has none.
  if (req->nonce == nullptr) return 1;
  ::ERR_set_mark();
  ::ASN1_INTEGER* n = ::ASN1_INTEGER_dup(req->nonce);
  ::ERR_pop_to_mark();
  // The old nonce is still in place here, so a failed copy leaves it as it was. The token gets its
  // own duplicate and does not depend on the life of the request.
  if (n == nullptr) {
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  ::ASN1_INTEGER_free(tst->nonce);
  tst->nonce = n;
  return 1;
}

// Only stores the choice; TIME_STAMP_TOKEN_sign acts on it, once the signer's certificate and with
// it the name is known. A change after signing has no effect on the message already made.
int TIME_STAMP_TOKEN_include_tsa(TIME_STAMP_TOKEN* t, int flag) {
  if (t == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_TOKEN_INCLUDE_TSA, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (flag)
    t->flags |= TSP_TOKEN_INCLUDE_TSA;
  else
    t->flags &= ~TSP_TOKEN_INCLUDE_TSA;
  return 1;
}

int TIME_STAMP_TOKEN_get_policy(const TIME_STAMP_TOKEN* t, char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_POLICY;
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  char text[256];
  // A missing policy and one that gives no text both end as -1 and share one error.
  const int n = tst->policy != nullptr ? tsp_oid_text(tst->policy, text) : -1;
  if (n < 0) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  return tsp_out(F, text, n, buf, len);
}

int TIME_STAMP_TOKEN_get_message_imprint(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_MESSAGE_IMPRINT;
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  if (tst->message_imprint == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  return MESSAGE_IMPRINT_encode(tst->message_imprint, buf, len);
}

int TIME_STAMP_TOKEN_get_serial_number_ex(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len, int format) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_SERIAL_NUMBER;
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  if (tst->serial_number == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  return ASN1_INTEGER_print_ex(tst->serial_number, buf, len, format);
}
int TIME_STAMP_TOKEN_get_serial_number(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_serial_number_ex(t, buf, len, 0);
}

int TIME_STAMP_TOKEN_get_gen_time_ex(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len, int format) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_GEN_TIME;
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  if (tst->gen_time == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  return ASN1_TIME_print_ex(tst->gen_time, buf, len, format);
}
int TIME_STAMP_TOKEN_get_gen_time(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_gen_time_ex(t, buf, len, 0);
}

int TIME_STAMP_TOKEN_get_accuracy(const TIME_STAMP_TOKEN* t, int* seconds, int* millis, int* micros) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_ACCURACY;
  if (seconds == nullptr || millis == nullptr || micros == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  *seconds = *millis = *micros = 0;
  // The outputs are zeroed before this test, so they hold values even when the token or its
  // TSTInfo is missing and 0 is returned.
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  const ACCURACY* a = tst->accuracy;
  // An absent accuracy also returns 1 with three zeros; the queued error is what tells it from an
  // accuracy that really is zero.
  if (a == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 1;
  }
  auto get = [](const ::ASN1_INTEGER* i) {
    if (i == nullptr) return 0;
    ::ERR_set_mark();
    const long v = ::ASN1_INTEGER_get(i);
    ::ERR_pop_to_mark();
    return static_cast<int>(v);
  };
  *seconds = get(a->seconds);
  *millis = get(a->millis);
  *micros = get(a->micros);
  return 1;
}

int TIME_STAMP_TOKEN_get_ordering(const TIME_STAMP_TOKEN* t, int* out) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_ORDERING;
  if (out == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  *out = tst->ordering != 0 ? 1 : 0;
  return 1;
}

int TIME_STAMP_TOKEN_get_nonce(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_NONCE;
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  // The nonce is an optional field, so its absence is passed on as length 0, while a missing
  // serial number or time is an error in its getter.
  if (tst->nonce == nullptr) return tsp_out(F, nullptr, 0, buf, len);
  const int n = tsp_integer_content(tst->nonce, nullptr);
  if (n < 0) {
    TSP_ERR(F, TSP_R_BN_LIB);
    return 0;
  }
  std::vector<unsigned char> c(static_cast<size_t>(n) + 1);
  tsp_integer_content(tst->nonce, c.data());
  return tsp_out(F, c.data(), n, buf, len);
}

int TIME_STAMP_TOKEN_get_tsa_ex(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len, int format) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_TSA;
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  if (tst->tsa == nullptr) return tsp_out(F, nullptr, 0, buf, len);
  // Only a directory name keeps an X509_NAME in the union d; for another type dirn must not be
  // read.
  if (tst->tsa->type != GEN_DIRNAME) {
    TSP_ERR(F, TSP_R_UNSUPPORTED_NAME_TYPE);
    return 0;
  }
  return X509_NAME_print_ex(tst->tsa->d.dirn, buf, len, format);
}
int TIME_STAMP_TOKEN_get_tsa(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  return TIME_STAMP_TOKEN_get_tsa_ex(t, buf, len, 0);
}

int TIME_STAMP_TOKEN_get_version(const TIME_STAMP_TOKEN* t, long* out) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_GET_VERSION;
  if (out == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  const TST_INFO* tst = read_content(t, F);
  if (tst == nullptr) return 0;
  ::ERR_set_mark();
  *out = ::ASN1_INTEGER_get(tst->version);
  ::ERR_pop_to_mark();
  return 1;
}

TST_INFO* TIME_STAMP_TOKEN_get_tst_info(const TIME_STAMP_TOKEN* t) {
  if (t == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_TOKEN_GET_TST_INFO, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  // A borrowed pointer: no reference is added, so it is good only as long as the token keeps this
  // TSTInfo. For a token without one the NULL comes with no error queued.
  return t->content;
}

int TIME_STAMP_TOKEN_set_tst_info(TIME_STAMP_TOKEN* t, TST_INFO* tst) {
  if (t == nullptr || tst == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_TOKEN_SET_TST_INFO, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // Taken before the old one is released, so setting the TSTInfo the token already holds does not
  // free it. The caller keeps its own reference and still has to release it.
  TST_INFO_up_ref(tst);
  TST_INFO_free(t->content);
  t->content = tst;
  return 1;
}

int TIME_STAMP_TOKEN_add_cert(TIME_STAMP_TOKEN* t, const CERT* cert) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_ADD_CERT;
  if (t == nullptr || cert == nullptr || cert->x509 == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (t->certificates == nullptr && (t->certificates = stack_new<X509>()) == nullptr) {
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  // The list gets a reference of its own, released by X509_free when the token goes or, below,
  // when the push fails. The caller's CERT keeps the one it had.
  CRYPTO_add_lock(&cert->x509->references, 1, CRYPTO_LOCK_X509, __FILE__, __LINE__);
  if (!stack_push(t->certificates, cert->x509)) {
    X509_free(cert->x509);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// Works in a fixed order: complete the TSTInfo, encode it, then build a new message around those
// bytes. What is set in the TSTInfo afterwards does not reach the signature, so a change needs
// another call. The tsa and time filled in on the way stay in the token even when signing fails.
int TIME_STAMP_TOKEN_sign(TIME_STAMP_TOKEN* t, const CERT* cert, const PKEY* key, uint64_t flags) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_SIGN;
  if (t == nullptr || cert == nullptr || key == nullptr || cert->x509 == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  TST_INFO* tst = t->content;
  if (tst == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  // Replaces a tsa set by hand with the subject of the signing certificate, and has to come before
  // the encoding to be signed. tst stays valid, as the setter works on the TSTInfo already there.
  if ((t->flags & TSP_TOKEN_INCLUDE_TSA) != 0 &&
      !TIME_STAMP_TOKEN_set_tsa(t, X509_get_subject_name(cert->x509))) {
    TSP_ERR(F, TSP_R_PASSED_UP);
    return 0;
  }
  // The caller has to supply these three; a missing time is filled in below.
  if (tst->policy == nullptr || tst->message_imprint == nullptr || tst->serial_number == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  if (tst->gen_time == nullptr && !TST_INFO_set_gen_time(tst, nullptr)) {
    TSP_ERR(F, TSP_R_PASSED_UP);
    return 0;
  }
  const int n = i2d_TST_INFO(tst, nullptr);
  std::vector<unsigned char> der(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* w = der.data();
  // The first call gave the size, this one writes the bytes. A different length the second time is
  // refused, so a buffer filled only in part is not signed.
  if (n <= 0 || i2d_TST_INFO(tst, &w) != n) {
    TSP_ERR(F, TSP_R_INVALID_PARAMETER);
    return 0;
  }

  CMS* m = CMS_new();
  // The content type is set to TSTInfo, as the time-stamp protocol requires, and the
  // signing-certificate flag is added whatever the caller passed. The chain stops at the first
  // failure, so a later step runs only on a message the earlier ones have set up.
  bool ok = m != nullptr && CMS_set_type(m, NID_signedData, flags | CMS_FLAG_SIGNING_CERT) == 1 &&
            CMS_set_content_type(m, NID_id_ct_TSTInfo) == 1 && CMS_add_signature(m, cert, key, NID_SHA1) == 1;
  if (ok) {
    bool signer_listed = false;
    for (int i = 0, c = stack_num(t->certificates); i < c && !signer_listed; ++i)
      signer_listed = X509_compare(stack_value(t->certificates, i), cert->x509) == 0;
    // With no certificates in the token and no flag, no certificate is added to the message. Once
    // the list has entries the signer has to be among them: a list with just an issuer certificate
    // gets the signer added first, while a list that already has the signer needs nothing unless
    // the flag asks for it.
    if ((stack_num(t->certificates) > 0 && !signer_listed) || (flags & TSP_SIGN_ADD_SIGNER_CERT) != 0)
      ok = CMS_add_CERT(m, cert) == 1;
    for (int i = 0, c = stack_num(t->certificates); ok && i < c; ++i)
      ok = PKCS7_add_certificate(m->p7, stack_value(t->certificates, i)) == 1;
  }
  ok = ok && CMS_update(m, der.data(), n) == 1 && CMS_final(m) == 1;
  if (!ok) {
    CMS_free(m);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  // Only now is the earlier message given up; after a failed signing it is still there for
  // TIME_STAMP_TOKEN_encode.
  CMS_free(t->message);
  t->message = m;
  return 1;
}

// Gives out the signed message the token holds and not the TSTInfo as it is now, so setters called
// since the signing do not show. A token without a message is refused.
int TIME_STAMP_TOKEN_encode(const TIME_STAMP_TOKEN* t, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_ENCODE;
  if (t == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (t->message == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  BUFFER* der = CMS_get(t->message, 1);
  if (der == nullptr) {
    TSP_ERR(F, TSP_R_PASSED_UP);
    return 0;
  }
  const int ok = tsp_out(F, der->data, der->length, buf, len);
  BUFFER_free(der);
  return ok;
}

}  // namespace vorna
