/*
 * Builds certificate request messages and turns received ones into views with plain fields. The
 * setters write into the template inside the message and leave the view fields alone; those are
 * filled when CRMF_split walks a message. To build a request, call CRMF_new, the setters, then
 * CRMF_sign or CRMF_set_pop_ra_verified, and finally CRMF_get for the DER. Signing has to follow
 * the setters because the signature covers the encoded request. Reading goes the other way, from
 * CRMF_read through the decoder to CRMF_split, which also checks a signature proof.
 */
#include "certservices/crmf.hpp"

#include <cstdlib>
#include <cstring>

#include "certmodel/asn1_sign.hpp"
#include "certmodel/finger_print.hpp"
#include "certmodel/v3ext_add.hpp"
#include "certmodel/x509_name_split.hpp"
#include "certmodel/x509_req.hpp"
#include "core/a_time.hpp"
#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
constexpr int kInternal = ERR_R_INTERNAL_ERROR;
constexpr int kAsn1Lib = 13;
constexpr int kCadbLib = 66;
constexpr int kNoPubkey = 124;
constexpr int kNidDsa = 116;

// Queues the reason and returns false, which becomes 0 in the functions returning int, so they can
// report and leave in one statement.
bool fail(int func, int reason) {
  VORNA_ERR(kLib, func, reason);
  return false;
}

// Gives NULL if any link down to the template is missing, which lets the setters test object and
// template at once.
CRMF_CERT_TEMPLATE* tmpl_of(CRMF* c) {
  return c != nullptr && c->msg != nullptr && c->msg->certReq != nullptr ? c->msg->certReq->certTemplate : nullptr;
}

// UTCTime for 1950 to 2049, GeneralizedTime otherwise.
bool set_time(::ASN1_TIME** slot, const struct tm* tm) {
  // Fields are checked one by one, not as a calendar date: 31 February passes. Second 60 is
  // allowed for leap seconds.
  if (tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_hour < 0 ||
      tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 || tm->tm_sec > 60)
    return false;
  char text[TM_TEXT_SIZE + 8];
  // tm_year counts from 1900, so 149 is 2049 and gives UTCTime, while 150 is 2050 and gives
  // GeneralizedTime.
  const int year = tm->tm_year + 1900;
  const bool utc = year >= 1950 && year < 2050;
  if ((utc ? tm2str(tm, text) : tm2gentime(tm, text)) == nullptr) return false;
  ::ASN1_TIME* t = ::ASN1_STRING_type_new(utc ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME);
  if (t == nullptr || ::ASN1_STRING_set(t, text, -1) != 1) {
    vorna::ASN1_STRING_free(t);
    return false;
  }
  // The slot is replaced only after the new time is complete; on failure it keeps its old value.
  vorna::ASN1_STRING_free(*slot);
  *slot = t;
  return true;
}

// Shared body of the subject and issuer setters; field picks the slot in the template. The name is
// duplicated, so the caller keeps its own, and the old one is freed only after the copy has
// succeeded.
bool set_name(CRMF* c, X509_NAME** (*field)(CRMF_CERT_TEMPLATE*), X509_NAME* name, int func) {
  CRMF_CERT_TEMPLATE* t = tmpl_of(c);
  if (t == nullptr || name == nullptr) return fail(func, kInternal);
  X509_NAME* copy = X509_NAME_dup(name);
  if (copy == nullptr) return fail(func, CADB_R_CRMF_LIB);
  X509_NAME** slot = field(t);
  X509_NAME_free(*slot);
  *slot = copy;
  return true;
}

bool set_pubkey(CRMF* c, EVP_PKEY* key, int save_parameters) {
  CRMF_CERT_TEMPLATE* t = tmpl_of(c);
  if (t == nullptr || key == nullptr) return fail(CADB_F_CRMF_SET_PUBKEY, kInternal);
  // The flag lives in the caller's key and steers how it is encoded, so it is changed just for
  // X509_PUBKEY_set and put back on success and failure alike.
  const int saved = key->save_parameters;
  key->save_parameters = key->type == kNidDsa ? 1 : save_parameters;
  const int ok = X509_PUBKEY_set(&t->publicKey, key);
  key->save_parameters = saved;
  return ok == 1 || fail(CADB_F_CRMF_SET_PUBKEY, CADB_R_CRMF_LIB);
}

// The digest record EVP_PKEY_fix_digest picks for the key and the NID.
const EVP_MD* digest_for(const EVP_PKEY* key, int md_nid) {
  const char* sn = OBJ_nid2sn(EVP_PKEY_fix_digest(key, md_nid));
  return sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
}

BUFFER* integer_bytes(const ::ASN1_INTEGER* v) {
  return BUFFER_fill(v->data, v->length);
}

}  // namespace

CRMF* CRMF_new() {
  auto* c = static_cast<CRMF*>(std::calloc(1, sizeof(CRMF)));
  if (c == nullptr) {
    fail(CADB_F_CRMF_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if ((c->msg = CRMF_CERT_REQ_MSG_new()) == nullptr) {
    std::free(c);
    fail(CADB_F_CRMF_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Zero would be misleading in these fields: version 0 means v1 in X.509, and pop_valid 0 means a
  // signature that was checked and did not match.
  c->version = -1;
  c->pop_type = CRMF_POP_NONE;
  c->pop_valid = -1;
  return c;
}

void CRMF_clean(CRMF* c) {
  if (c == nullptr) return;
  BUFFER_free(c->serial);
  std::free(c->not_before);
  std::free(c->not_after);
  ATTRIBUTE_free(c->subject);
  ATTRIBUTE_free(c->issuer);
  CADB_V3EXT_free_extensions(c->extensions);
  V3EXTS_free(c->v3exts);
  CRMF_CERT_REQ_MSG_free(c->msg);
  BUFFER_free(c->key_fingerprint);
  // With msg now NULL, the setters and CRMF_sign fail on a cleaned object and CRMF_get returns
  // NULL, so it cannot be filled again.
  std::memset(c, 0, sizeof(*c));
}

void CRMF_free(CRMF* c) {
  if (c == nullptr) return;
  CRMF_clean(c);
  std::free(c);
}

int CRMF_set_id(CRMF* c, long id) {
  if (c == nullptr || c->msg == nullptr || c->msg->certReq == nullptr) return fail(CADB_F_CRMF_SET_ID, kInternal);
  ::ASN1_INTEGER* v = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
  if (v == nullptr || ::ASN1_INTEGER_set(v, id) != 1) {
    vorna::ASN1_STRING_free(v);
    return fail(CADB_F_CRMF_SET_ID, CADB_R_CRMF_LIB);
  }
  // The old id is freed only once the new integer holds its value. The request_id field is not
  // updated.
  vorna::ASN1_STRING_free(c->msg->certReq->certReqId);
  c->msg->certReq->certReqId = v;
  return 1;
}

int CRMF_set_subject(CRMF* c, X509_NAME* name) {
  return set_name(c, [](CRMF_CERT_TEMPLATE* t) { return &t->subject; }, name, CADB_F_CRMF_SET_SUBJECT);
}

int CRMF_set_issuer(CRMF* c, X509_NAME* name) {
  return set_name(c, [](CRMF_CERT_TEMPLATE* t) { return &t->issuer; }, name, CADB_F_CRMF_SET_ISSUER);
}

int CRMF_set_serial(CRMF* c, const BUFFER* serial) {
  CRMF_CERT_TEMPLATE* t = tmpl_of(c);
  // The bytes have no sign: FF becomes 255, not -1, and is encoded as 02 02 00 FF. An empty buffer
  // gives serial 0.
  if (t == nullptr || serial == nullptr || serial->length < 0) return fail(CADB_F_CRMF_SET_SERIAL, kInternal);
  ::BIGNUM* bn = ::BN_bin2bn(serial->data, serial->length, nullptr);
  ::ASN1_INTEGER* v = bn != nullptr ? ::BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  ::BN_free(bn);
  if (v == nullptr) return fail(CADB_F_CRMF_SET_SERIAL, CADB_R_CRMF_LIB);
  vorna::ASN1_STRING_free(t->serialNumber);
  t->serialNumber = v;
  return 1;
}

int CRMF_set_validity(CRMF* c, const struct tm* not_before, const struct tm* not_after, int days) {
  CRMF_CERT_TEMPLATE* t = tmpl_of(c);
  if (t == nullptr) return fail(CADB_F_CRMF_SET_VALIDITY, kInternal);
  struct tm start {};
  if (not_before != nullptr)
    start = *not_before;
  else
    get_gmtm(&start);
  // The end starts as a copy of the start and days are added only if not_after is NULL; otherwise
  // days is ignored. A start on 31 December 2049 with days 1 ends on 1 January 2050, so the two
  // times get different ASN.1 types.
  struct tm end = start;
  if (not_after != nullptr)
    end = *not_after;
  else
    tm_adjust(&end, days, 0, 0);
  CRMF_VAL* v = CRMF_VAL_new();
  // Both times go into a new validity, so a bad date in either leaves the template's present one
  // untouched.
  if (v == nullptr || !set_time(&v->notBefore, &start) || !set_time(&v->notAfter, &end)) {
    CRMF_VAL_free(v);
    return fail(CADB_F_CRMF_SET_VALIDITY, CADB_R_CRMF_LIB);
  }
  CRMF_VAL_free(t->validity);
  t->validity = v;
  return 1;
}

int CRMF_set_pubkey_PKEY(CRMF* c, const PKEY* key, int save_parameters) {
  // A NULL PKEY is passed on as a NULL key, which set_pubkey rejects.
  return set_pubkey(c, key != nullptr ? key->key : nullptr, save_parameters);
}

int CRMF_set_pubkey_PKCS10(CRMF* c, const PKCS10* req, int save_parameters) {
  if (req == nullptr || req->req == nullptr || req->req->req_info == nullptr)
    return fail(CADB_F_CRMF_SET_PUBKEY, kInternal);
  // This returns a reference that must be freed here, whether or not the key could be set. A key
  // that does not decode is reported as 124.
  EVP_PKEY* key = X509_PUBKEY_get(req->req->req_info->pubkey);
  if (key == nullptr) return fail(CADB_F_CRMF_SET_PUBKEY, kNoPubkey);
  const int ok = set_pubkey(c, key, save_parameters);
  EVP_PKEY_free(key);
  return ok;
}

int CRMF_set_extensions(CRMF* c, V3EXTS* exts, const CERT* issuer) {
  CRMF_CERT_TEMPLATE* t = tmpl_of(c);
  if (t == nullptr) return fail(CADB_F_CRMF_SET_EXTENSIONS, kInternal);
  // The template is tested before this, so an empty list still fails on an object without one.
  if (stack_num(exts) == 0) return 1;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->x509 : nullptr, nullptr, nullptr, nullptr, t, 0, 2);
  return V3EXT_CRMF_add_exts(exts, &ctx, t) == 1 || fail(CADB_F_CRMF_SET_EXTENSIONS, CADB_R_CRMF_LIB);
}

int CRMF_set_pop_ra_verified(CRMF* c) {
  if (c == nullptr || c->msg == nullptr) return fail(CADB_F_CRMF_SIGN, kInternal);
  // Replaces whatever proof the message had with one that carries no data.
  crmf_msg_set_pop(c->msg, CRMF_POP_RA_VERIFIED, nullptr);
  c->pop_type = CRMF_POP_RA_VERIFIED;
  return 1;
}

int CRMF_sign(CRMF* c, const PKEY* key, int md_nid) {
  if (c == nullptr || c->msg == nullptr || key == nullptr || key->key == nullptr)
    return fail(CADB_F_CRMF_SIGN, kInternal);
  // The proof is made apart from the message and attached only when signed, so a failure keeps the
  // earlier proof. A setter called afterwards changes the signed bytes, and CRMF_sign must then
  // run again.
  const EVP_MD* md = digest_for(key->key, md_nid);
  CRMF_POPOSIGNINGKEY* k = CRMF_POPOSIGNINGKEY_new();
  // ASN1_sign returns the signature's length, so zero or less is a failure. The second algorithm
  // slot is NULL because a CertRequest, unlike a certificate, holds no inner copy of the signature
  // algorithm.
  if (md == nullptr || k == nullptr ||
      ASN1_sign(&i2d_CRMF_CERT_REQUEST, k->algorithmIdentifier, static_cast<X509_ALGOR*>(nullptr), k->signature,
                c->msg->certReq, key->key, md) <= 0) {
    CRMF_POPOSIGNINGKEY_free(k);
    return fail(CADB_F_CRMF_SIGN, kCadbLib);
  }
  // The message owns k from here on.
  crmf_msg_set_pop(c->msg, CRMF_POP_SIGNATURE, k);
  c->pop_type = CRMF_POP_SIGNATURE;
  return 1;
}

// Signs again in place: it refills the algorithm and signature of a proof that is already there
// and does not create one.
int CRMF_CERT_REQ_MSG_sign(CRMF_CERT_REQ_MSG* m, EVP_PKEY* key, const EVP_MD* md) {
  if (m == nullptr || m->pop_type != CRMF_POP_SIGNATURE || m->pop == nullptr || key == nullptr) return 0;
  auto* k = static_cast<CRMF_POPOSIGNINGKEY*>(m->pop);
  return ASN1_sign(&i2d_CRMF_CERT_REQUEST, k->algorithmIdentifier, static_cast<X509_ALGOR*>(nullptr), k->signature,
                   m->certReq, key, md) > 0
             ? 1
             : 0;
}

int CRMF_CERT_REQ_MSG_verify(CRMF_CERT_REQ_MSG* m, EVP_PKEY* key) {
  if (m == nullptr || m->pop_type != CRMF_POP_SIGNATURE || m->pop == nullptr || key == nullptr) return -1;
  auto* k = static_cast<CRMF_POPOSIGNINGKEY*>(m->pop);
  // The result is 1 for a match and 0 for a mismatch, and errors are negative, so compare with 1
  // rather than testing for nonzero.
  return ASN1_verify(&i2d_CRMF_CERT_REQUEST, k->algorithmIdentifier, k->signature, m->certReq, key);
}

BUFFER* CRMF_get(const CRMF* c) {
  if (c == nullptr || c->msg == nullptr) return nullptr;
  return x2der(c->msg, reinterpret_cast<::i2d_of_void*>(&i2d_CRMF_CERT_REQ_MSG));
}

CRMF_CERT_REQ_MSG* CRMF_CERT_REQ_MSG_read_bio(::BIO* in) {
  CRMF_CERT_REQ_MSG* m = vorna::ASN1_d2i_bio<CRMF_CERT_REQ_MSG>(&CRMF_CERT_REQ_MSG_new, &d2i_CRMF_CERT_REQ_MSG, in,
                                                                 nullptr);
  if (m == nullptr) fail(CADB_F_CRMF_CERT_REQ_MSG_READ_BIO, kAsn1Lib);
  return m;
}

CRMF* CRMF_read(const unsigned char* data, int len) {
  if (data == nullptr) return nullptr;
  // BIO_new_mem_buf would take a negative length as a request to measure the data with strlen,
  // which is wrong for binary DER.
  if (len < 0) {
    fail(CADB_F_CRMF_READ, kInternal);
    return nullptr;
  }
  ::BIO* b = ::BIO_new_mem_buf(data, len);
  if (b == nullptr) {
    fail(CADB_F_CRMF_READ, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  CRMF_CERT_REQ_MSG* m = CRMF_CERT_REQ_MSG_read_bio(b);
  ::BIO_free(b);
  CRMF* c = m != nullptr ? CRMF_split(m, -1) : nullptr;
  // The view took its own reference, so this one is dropped on success and failure alike; after a
  // failed split it frees the message.
  CRMF_CERT_REQ_MSG_free(m);
  if (c == nullptr) fail(CADB_F_CRMF_READ, kCadbLib);
  return c;
}

namespace {

// Copies the template into the view fields. Absent parts keep the defaults from CRMF_new. On false
// the view may be half filled, and CRMF_split frees it whole.
bool split_fill(CRMF* c) {
  CRMF_CERT_REQ_MSG* m = c->msg;
  CRMF_CERT_TEMPLATE* t = m->certReq->certTemplate;
  c->request_id = static_cast<int>(::ASN1_INTEGER_get(m->certReq->certReqId));
  if (t->version != nullptr) c->version = static_cast<int>(::ASN1_INTEGER_get(t->version));
  if (t->signingAlg != nullptr) c->signing_algorithm = OBJ_obj2nid(t->signingAlg->algorithm);
  if (t->serialNumber != nullptr && (c->serial = integer_bytes(t->serialNumber)) == nullptr) return false;
  if (t->issuer != nullptr && (c->issuer = X509_NAME_split(t->issuer)) == nullptr) return false;
  if (t->subject != nullptr && (c->subject = X509_NAME_split(t->subject)) == nullptr) return false;
  if (t->validity != nullptr) {
    for (auto [src, dst] : {std::pair{t->validity->notBefore, &c->not_before},
                            std::pair{t->validity->notAfter, &c->not_after}}) {
      if (src == nullptr) continue;
      auto* tm = static_cast<struct tm*>(std::calloc(1, sizeof(struct tm)));
      if (tm == nullptr) return false;
      *dst = tm;
      // The struct is already stored in the view, so a time that does not parse is freed along
      // with it.
      if (vorna::ASN1_TIME_to_tm(src, tm) == nullptr) return false;
    }
  }
  EVP_PKEY* key = nullptr;
  if (t->publicKey != nullptr) {
    c->key_algorithm = OBJ_obj2nid(t->publicKey->algor->algorithm);
    if ((key = X509_PUBKEY_get(t->publicKey)) == nullptr) return fail(CADB_F_CRMF_SPLIT, kNoPubkey);
    c->key_bits = EVP_PKEY_bits(key);
    c->key_fingerprint = EVP_PKEY_get_finger_print(key);
  }
  bool ok = true;
  if (stack_num(t->extensions) > 0) {
    // The views are made from the parsed list, so v3exts has to be filled first, and it is kept
    // beside them.
    ok = (c->v3exts = V3EXT_EXTENSIONS_parse(t->extensions)) != nullptr &&
         (c->extensions = CADB_V3EXT_parse_extensions(c->v3exts)) != nullptr;
  }
  c->pop_type = m->pop_type;
  // A signature proof needs a key in the template, else the split fails. A signature that does not
  // match does not fail it: the view is returned and pop_valid tells the result, so callers must
  // look there.
  if (ok && m->pop_type == CRMF_POP_SIGNATURE) {
    ok = key != nullptr && m->pop != nullptr;
    if (ok) c->pop_valid = CRMF_CERT_REQ_MSG_verify(m, key);
  } else if (ok && m->pop_type != CRMF_POP_NONE && m->pop_type != CRMF_POP_RA_VERIFIED) {
    ok = false;
  }
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

CRMF* CRMF_split(CRMF_CERT_REQ_MSG* msg, long /*flags*/) {
  if (msg == nullptr || msg->certReq == nullptr || msg->certReq->certTemplate == nullptr) return nullptr;
  CRMF* c = CRMF_new();
  if (c == nullptr) {
    fail(CADB_F_CRMF_SPLIT, kCadbLib);
    return nullptr;
  }
  // The empty message from CRMF_new gives way to the caller's, which gains a reference. CRMF_free
  // on the failure path therefore drops only the view's share, and the caller's stays valid.
  CRMF_CERT_REQ_MSG_free(c->msg);
  CRYPTO_add_lock(&msg->references, 1, CRYPTO_LOCK_X509_REQ, __FILE__, __LINE__);
  c->msg = msg;
  if (!split_fill(c)) {
    CRMF_free(c);
    fail(CADB_F_CRMF_SPLIT, kCadbLib);
    return nullptr;
  }
  return c;
}

}  // namespace vorna
