/*
 * Converts between a plain message object and the DER of the two body types. Outgoing, the push
 * and add calls collect attributes and requests in the object's two lists, and CMP_get turns those
 * lists into a new body and encodes it. Incoming, CMP_read decodes a body and CMP_split walks its
 * lists into the same plain records while keeping a counted reference to the body. The pushes take
 * ownership of the value handed in, even when they fail after accepting it. The body belongs to
 * the object and is released by the type stored beside it, so type and body have to change
 * together.
 */
#include "certservices/cmp.hpp"

#include <cstdlib>
#include <cstring>

#include "certmodel/v3_istool.hpp"
#include "certservices/cmp_attribute.hpp"
#include "core/a_time.hpp"
#include "core/asn1_lib.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "core/util.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;
constexpr int kInternal = ERR_R_INTERNAL_ERROR;
constexpr int kAsn1Lib = 13;
// Equal to kLib but passed as the reason, for a failure reported by a called layer.
constexpr int kCadbLib = 66;

// Returns false so that one expression queues the error and gives the result: in a function
// returning int it becomes 0, and in "push || fail" it runs only after the push has returned 0.
bool fail(int func, int reason) {
  VORNA_ERR(kLib, func, reason);
  return false;
}

// The zero fill matters to the free functions: pointers that were not reached before a failure are
// NULL, so a half-built record can go through the ordinary free call.
template <class T>
T* zeroed(int func) {
  auto* r = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (r == nullptr) fail(func, ERR_R_MALLOC_FAILURE);
  return r;
}

// The NIDs whose values the object holds in plain form.
bool held_nid(int nid) {
  // This set has to agree with the switches in value_free, tagged_attribute and split_attribute.
  // Sender and recipient nonces and added extensions have codecs in the body layer but no plain
  // form here, so they are refused on push and skipped on split.
  return nid == NID_cmcStatusInfo || nid == NID_transactionId || nid == NID_revokeRequest || nid == NID_regInfo ||
         nid == NID_responseInfo;
}

// The NID is the sole record of what the pointer refers to. The default branch covers the
// transaction identifier, registration information and response information, which are all plain
// buffers.
void value_free(int nid, void* v) {
  if (v == nullptr) return;
  switch (nid) {
    case NID_cmcStatusInfo: CMP_STATUS_free(static_cast<CMP_STATUS*>(v)); break;
    case NID_revokeRequest: CMP_REVREQ_free(static_cast<CMP_REVREQ*>(v)); break;
    default: BUFFER_free(static_cast<BUFFER*>(v)); break;
  }
}

// A NUL-terminated text as a buffer (NULL text: no buffer, success).
bool text_buffer(const char* text, BUFFER** out) {
  *out = nullptr;
  // Success and "no buffer" are separate results: a caller tests the return value, not *out,
  // because NULL in *out is also the correct outcome for an absent text.
  if (text == nullptr) return true;
  *out = BUFFER_fill(text, static_cast<int>(std::strlen(text)));
  return *out != nullptr;
}

BUFFER* buffer_dup(const BUFFER* b) { return BUFFER_fill(b->data, b->length); }

// The bytes as an unsigned big-endian INTEGER (or ENUMERATED for type 10).
::ASN1_INTEGER* unsigned_integer(const BUFFER* b) {
  ::BIGNUM* bn = ::BN_bin2bn(b->data, b->length, nullptr);
  ::ASN1_INTEGER* v = bn != nullptr ? ::BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  ::BN_free(bn);
  // NULL when either conversion failed. The bytes are taken as a magnitude, so a leading byte of
  // 0x80 or more still gives a positive number.
  return v;
}

::ASN1_STRING* octets(const BUFFER* b) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  if (s != nullptr && ::ASN1_STRING_set(s, b->data, b->length) != 1) {
    vorna::ASN1_STRING_free(s);
    s = nullptr;
  }
  return s;
}

// A CP1251 text as a new UTF8String.
::ASN1_STRING* utf8_of(const BUFFER* b) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_UTF8STRING);
  const char* t = b->data != nullptr ? reinterpret_cast<const char*>(b->data) : "";
  if (s != nullptr && ASN1_UTF8STRING_set(s, t, b->length) != 1) {
    vorna::ASN1_STRING_free(s);
    s = nullptr;
  }
  return s;
}

// A UTF8String's text converted to CP1251.
BUFFER* cp1251_of(const ::ASN1_STRING* s) {
  // The converted length comes back in n and can differ from the input length, as a Cyrillic
  // letter takes two bytes in UTF-8 and one in CP1251. The buffer and the wipe both go by n.
  int n = 0;
  const char* src = s->data != nullptr ? reinterpret_cast<const char*>(s->data) : "";
  char* t = utf82ansi(src, s->length, &n);
  if (t == nullptr) return nullptr;
  BUFFER* b = BUFFER_fill(t, n);
  ::OPENSSL_cleanse(t, static_cast<size_t>(n));
  std::free(t);
  return b;
}

BUFFER* content_bytes(const ::ASN1_STRING* s) { return BUFFER_fill(s->data, s->length); }

// The list is created on the first push, so an object without attributes keeps a NULL list. On
// failure the record still belongs to the caller, which has to free it.
bool push_attr(CMP* c, CMP_TATTR* a) {
  if (c->attributes == nullptr && (c->attributes = stack_new<CMP_TATTR>()) == nullptr) return false;
  return stack_push(c->attributes, a) == 1;
}

bool push_req(CMP* c, CMP_TREQ* r) {
  if (c->requests == nullptr && (c->requests = stack_new<CMP_TREQ>()) == nullptr) return false;
  return stack_push(c->requests, r) == 1;
}

// The type must be the one the body was made for, since the pointer itself carries no type. For
// both kinds this drops one reference, so a body shared with another holder survives the call.
void body_free(int type, void* body) {
  if (body == nullptr) return;
  if (type == CMP_TYPE_RESPONSE_BODY)
    CMP_RESPONSE_BODY_free(static_cast<CMP_RESPONSE_BODY*>(body));
  else
    CMP_PKI_DATA_free(static_cast<CMP_PKI_DATA*>(body));
}

// Appends a request of the kind holding value; a failure releases the value.
int push_request(CMP* c, int kind, void* value) {
  // Once the record holds the value, freeing the record frees the value too. That is why the two
  // failure paths differ: after a failed append only the record is freed, and without a record the
  // value is released directly by its kind.
  CMP_TREQ* r = CMP_TREQ_new();
  if (r != nullptr) {
    r->kind = kind;
    r->value = value;
    if (push_req(c, r)) return 1;
    CMP_TREQ_free(r);
    return fail(CADB_F_CMP_PUSH_CRMF, ERR_R_MALLOC_FAILURE);
  }
  if (kind == CMP_TREQ_PKCS10)
    CMP_TCERTREQ_free(static_cast<CMP_TCERTREQ*>(value));
  else
    CRMF_free(static_cast<CRMF*>(value));
  return fail(CADB_F_CMP_PUSH_CRMF, kCadbLib);
}

}  // namespace

// ---- Records ----

CMP_TREQ* CMP_TREQ_new() {
  auto* r = zeroed<CMP_TREQ>(CADB_F_CMP_TREQ_NEW);
  // Zero is CMP_TREQ_PKCS10, so the zero fill alone would label an empty record as a PKCS#10
  // request. CMP_TREQ_NONE makes the free function leave value alone until a kind is set.
  if (r != nullptr) r->kind = CMP_TREQ_NONE;
  return r;
}

void CMP_TREQ_free(CMP_TREQ* r) {
  if (r == nullptr) return;
  if (r->kind == CMP_TREQ_PKCS10)
    CMP_TCERTREQ_free(static_cast<CMP_TCERTREQ*>(r->value));
  else if (r->kind == CMP_TREQ_CRMF)
    CRMF_free(static_cast<CRMF*>(r->value));
  std::free(r);
}

CMP_TCERTREQ* CMP_TCERTREQ_new() { return zeroed<CMP_TCERTREQ>(CADB_F_CMP_TCERTREQ_NEW); }

void CMP_TCERTREQ_free(CMP_TCERTREQ* r) {
  if (r == nullptr) return;
  // The view has to be released before the wipe, which clears the pointer to it.
  PKCS10_free(r->req);
  ::OPENSSL_cleanse(r, sizeof(*r));
  std::free(r);
}

CMP_TATTR* CMP_TATTR_new() { return zeroed<CMP_TATTR>(CADB_F_CMP_TATTR_NEW); }

void CMP_TATTR_free(CMP_TATTR* a) {
  if (a == nullptr) return;
  value_free(a->nid, a->value);
  std::free(a);
}

CMP_STATUS* CMP_STATUS_new() {
  auto* s = zeroed<CMP_STATUS>(CADB_F_CMP_STATUS_NEW);
  // Zero is a usable failure code, so absence needs its own value and the zero fill is not enough.
  if (s != nullptr) s->fail_info = -1;
  return s;
}

void CMP_STATUS_free(CMP_STATUS* s) {
  if (s == nullptr) return;
  BUFFER_free(s->text);
  ::OPENSSL_cleanse(s, sizeof(*s));
  std::free(s);
}

CMP_REVREQ* CMP_REVREQ_new() { return zeroed<CMP_REVREQ>(CADB_F_CMP_REVREQ_NEW); }

void CMP_REVREQ_free(CMP_REVREQ* r) {
  // The members are freed first and the record is wiped afterwards, because the wipe destroys the
  // pointers. Members that were never filled are NULL and pass through the same calls.
  if (r == nullptr) return;
  X509_NAME_free(r->issuer);
  BUFFER_free(r->serial);
  std::free(r->invalidity_date);
  BUFFER_free(r->shared_secret);
  BUFFER_free(r->comment);
  ::OPENSSL_cleanse(r, sizeof(*r));
  std::free(r);
}

CMP* CMP_new() { return zeroed<CMP>(CADB_F_CMP_NEW); }

void CMP_free(CMP* c) {
  if (c == nullptr) return;
  // The two lists own their records and the records own their values. The body is a separate
  // structure with its own reference count, so it goes through body_free with the stored type.
  stack_pop_free(c->requests, &CMP_TREQ_free);
  stack_pop_free(c->attributes, &CMP_TATTR_free);
  body_free(c->type, c->body);
  std::free(c);
}

// ---- Pushes ----

int CMP_push_PKCS10(CMP* c, long body_part_id, PKCS10** view) {
  // A missing view is the one failure where nothing was taken over. From the point where *view is
  // set to NULL, each path either stores the view or frees it, so the caller must not touch it
  // again whatever the result.
  if (view == nullptr || *view == nullptr) return fail(CADB_F_CMP_PUSH_PKCS10, kInternal);
  PKCS10* v = *view;
  *view = nullptr;
  if (c == nullptr) {
    PKCS10_free(v);
    return fail(CADB_F_CMP_PUSH_PKCS10, kInternal);
  }
  CMP_TCERTREQ* t = CMP_TCERTREQ_new();
  if (t == nullptr) {
    PKCS10_free(v);
    return fail(CADB_F_CMP_PUSH_CRMF, kCadbLib);
  }
  t->body_part_id = body_part_id;
  t->req = v;
  // From here t owns the view and push_request owns t, so a failure in there releases both and no
  // cleanup is needed after the call.
  return push_request(c, CMP_TREQ_PKCS10, t);
}

int CMP_push_CRMF(CMP* c, CRMF** crmf) {
  if (crmf == nullptr || *crmf == nullptr) return fail(CADB_F_CMP_PUSH_CRMF, kInternal);
  CRMF* v = *crmf;
  *crmf = nullptr;
  if (c == nullptr) {
    CRMF_free(v);
    return fail(CADB_F_CMP_PUSH_CRMF, kInternal);
  }
  // Unlike a PKCS#10 view, the object is stored without a wrapper record and no body part
  // identifier is passed.
  return push_request(c, CMP_TREQ_CRMF, v);
}

int CMP_TATTR_push(CMP* c, long body_part_id, int nid, void** value, int replace) {
  // A value of a type the object does not hold cannot be released here: it
  // stays with the caller.
  if (value == nullptr || *value == nullptr || !held_nid(nid)) return fail(CADB_F_CMP_TATTR_PUSH, kInternal);
  void* v = *value;
  *value = nullptr;
  if (c == nullptr) {
    value_free(nid, v);
    return fail(CADB_F_CMP_TATTR_PUSH, kInternal);
  }
  // The search stops at the first match, as the deletion shifts later entries and makes n out of
  // date. A second attribute with the same NID would therefore stay in the list.
  if (replace) {
    for (int i = 0, n = stack_num(c->attributes); i < n; ++i) {
      if (stack_value(c->attributes, i)->nid != nid) continue;
      CMP_TATTR_free(stack_delete(c->attributes, i));
      break;
    }
  }
  CMP_TATTR* a = CMP_TATTR_new();
  if (a == nullptr) {
    value_free(nid, v);
    return fail(CADB_F_CMP_ADD_REV_REQUEST, kCadbLib);
  }
  a->body_part_id = body_part_id;
  a->nid = nid;
  a->value = v;
  // The record already holds the value here, so freeing it also releases v. Before the record
  // existed, v had to be freed on its own.
  if (!push_attr(c, a)) {
    CMP_TATTR_free(a);
    return fail(CADB_F_CMP_ADD_REV_REQUEST, ERR_R_MALLOC_FAILURE);
  }
  return 1;
}

int CMP_add_status_info(CMP* c, long body_part_id, int status, long body_part, const char* text, int fail_info) {
  if (c == nullptr) return fail(CADB_F_CMP_ADD_STATUS_INFO, kInternal);
  CMP_STATUS* s = CMP_STATUS_new();
  if (s == nullptr) return fail(CADB_F_CMP_ADD_STATUS_INFO, kCadbLib);
  s->status = status;
  s->body_part = body_part;
  s->fail_info = fail_info;
  // A NULL text leaves s->text NULL and counts as success, so the failure branch means that the
  // copy could not be made.
  if (!text_buffer(text, &s->text)) {
    CMP_STATUS_free(s);
    return fail(CADB_F_CMP_ADD_STATUS_INFO, ERR_R_MALLOC_FAILURE);
  }
  // The push takes the record over and frees it on failure, which is why s is not released here.
  // The extra error is queued after the one from the push.
  void* v = s;
  return CMP_TATTR_push(c, body_part_id, NID_cmcStatusInfo, &v, 0) || fail(CADB_F_CMP_ADD_STATUS_INFO, kCadbLib);
}

int CMP_add_rev_request(CMP* c, long body_part_id, X509_NAME* issuer, const BUFFER* serial, int reason,
                        const struct tm* invalidity, const char* shared_secret, const char* comment) {
  if (c == nullptr || issuer == nullptr || serial == nullptr) return fail(CADB_F_CMP_ADD_REV_REQUEST, kInternal);
  CMP_REVREQ* r = CMP_REVREQ_new();
  if (r == nullptr) return fail(CADB_F_CMP_ADD_REV_REQUEST, kCadbLib);
  r->reason = reason;
  // The chain stops at the first copy that fails and leaves the later members NULL, so one
  // CMP_REVREQ_free call cleans up any stage. The arguments are copied, and the caller keeps its
  // own.
  bool ok = (r->issuer = X509_NAME_dup(issuer)) != nullptr && (r->serial = buffer_dup(serial)) != nullptr &&
            text_buffer(shared_secret, &r->shared_secret) && text_buffer(comment, &r->comment);
  if (ok && invalidity != nullptr) {
    r->invalidity_date = static_cast<struct tm*>(std::malloc(sizeof(struct tm)));
    ok = r->invalidity_date != nullptr;
    if (ok) *r->invalidity_date = *invalidity;
  }
  if (!ok) {
    CMP_REVREQ_free(r);
    return fail(CADB_F_CMP_ADD_REV_REQUEST, kCadbLib);
  }
  void* v = r;
  return CMP_TATTR_push(c, body_part_id, NID_revokeRequest, &v, 0) || fail(CADB_F_CMP_ADD_REV_REQUEST, kCadbLib);
}

int CMP_add_octet_string(CMP* c, long body_part_id, int nid, const BUFFER* data, int replace) {
  // These are the three NIDs whose value is a plain buffer. A status or revocation NID must not
  // get through, because value_free would later treat the buffer as a different structure.
  if (c == nullptr || data == nullptr ||
      (nid != NID_transactionId && nid != NID_regInfo && nid != NID_responseInfo))
    return fail(CADB_F_CMP_ADD_OCTET_STRING, kInternal);
  BUFFER* copy = buffer_dup(data);
  if (copy == nullptr) return fail(CADB_F_CMP_ADD_OCTET_STRING, ERR_R_MALLOC_FAILURE);
  void* v = copy;
  return CMP_TATTR_push(c, body_part_id, nid, &v, replace) || fail(CADB_F_CMP_ADD_OCTET_STRING, kCadbLib);
}

int CMP_add_reg_info(CMP* c, long body_part_id, const BUFFER* data) {
  return CMP_add_octet_string(c, body_part_id, NID_regInfo, data, 0);
}

int CMP_add_response_info(CMP* c, long body_part_id, const BUFFER* data) {
  return CMP_add_octet_string(c, body_part_id, NID_responseInfo, data, 0);
}

int CMP_set_trans_id(CMP* c, long body_part_id, const BUFFER* id) {
  // The last argument asks for replacement, so setting the identifier twice leaves one attribute.
  // The registration and response information calls pass 0 and can add several.
  return CMP_add_octet_string(c, body_part_id, NID_transactionId, id, 1);
}

int CMP_set_default_trans_id(CMP* c, long body_part_id) {
  if (c == nullptr) return fail(CADB_F_CMP_SET_TRANS_ID, kInternal);
  BUFFER* id = BUFFER_rand(4);
  if (id == nullptr || id->length != 4) {
    BUFFER_free(id);
    return fail(CADB_F_CMP_SET_TRANS_ID, kCadbLib);
  }
  // This clears the top bit: 0xF3 is 243, and 243 modulo 128 is 115, or 0x73. The number then
  // needs no leading zero byte when written as a DER INTEGER.
  id->data[0] %= 128;
  void* v = id;
  return CMP_TATTR_push(c, body_part_id, NID_transactionId, &v, 1) || fail(CADB_F_CMP_SET_TRANS_ID, kCadbLib);
}

// ---- Encoding ----

namespace {

// Builds the body form of a status with exactly one entry in bodyList. The reference is made apart
// from the structure and appended last in the chain, so a false result at that point means it
// still has to be freed here.
void* status_value(const CMP_STATUS* s) {
  CMP_STATUS_INFO* v = CMP_STATUS_INFO_new();
  if (v == nullptr) return nullptr;
  ::ASN1_INTEGER* ref = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
  bool ok = ::ASN1_INTEGER_set(v->cMCStatus, s->status) == 1 && ref != nullptr &&
            ::ASN1_INTEGER_set(ref, s->body_part) == 1 && stack_push(v->bodyList, ref) == 1;
  if (!ok) vorna::ASN1_STRING_free(ref);
  if (ok && s->text != nullptr) ok = (v->statusString = utf8_of(s->text)) != nullptr;
  // The value -1 means that no failure code is written. Any other number, 0 included, goes into
  // the optional last member, which then owns the integer.
  if (ok && s->fail_info != -1) {
    ::ASN1_INTEGER* f = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
    ok = f != nullptr && ::ASN1_INTEGER_set(f, s->fail_info) == 1;
    if (ok)
      CMP_STATUS_INFO_set_other(v, CMP_OTHER_INFO_FAIL, f);
    else
      vorna::ASN1_STRING_free(f);
  }
  if (!ok) {
    CMP_STATUS_INFO_free(v);
    return nullptr;
  }
  return v;
}

void* revoke_value(const CMP_REVREQ* r) {
  CMP_REVOKE_REQUEST* v = CMP_REVOKE_REQUEST_new();
  if (v == nullptr || r->issuer == nullptr || r->serial == nullptr) {
    CMP_REVOKE_REQUEST_free(v);
    return nullptr;
  }
  bool ok = (v->issuerName = X509_NAME_dup(r->issuer)) != nullptr && ::ASN1_ENUMERATED_set(v->reason, r->reason) == 1;
  if (ok) {
    // The constructor put an INTEGER 0 here, which has to go before the pointer is overwritten. If
    // the conversion fails the member is NULL and the common cleanup still works.
    vorna::ASN1_STRING_free(v->serialNumber);
    ok = (v->serialNumber = unsigned_integer(r->serial)) != nullptr;
  }
  if (ok && r->invalidity_date != nullptr) {
    char text[TM_TEXT_SIZE + 8];
    // The length -1 makes ASN1_STRING_set measure the NUL-terminated text itself.
    ok = tm2genstr(r->invalidity_date, text) != nullptr &&
         (v->invalidityDate = ::ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME)) != nullptr &&
         ::ASN1_STRING_set(v->invalidityDate, text, -1) == 1;
  }
  if (ok && r->shared_secret != nullptr) ok = (v->sharedSecret = octets(r->shared_secret)) != nullptr;
  if (ok && r->comment != nullptr) ok = (v->comment = utf8_of(r->comment)) != nullptr;
  if (!ok) {
    CMP_REVOKE_REQUEST_free(v);
    return nullptr;
  }
  return v;
}

CMP_TAGGED_ATTRIBUTE* tagged_attribute(const CMP_TATTR* a) {
  void* v = nullptr;
  switch (a->nid) {
    case NID_cmcStatusInfo: v = status_value(static_cast<const CMP_STATUS*>(a->value)); break;
    case NID_transactionId: v = unsigned_integer(static_cast<const BUFFER*>(a->value)); break;
    case NID_revokeRequest: v = revoke_value(static_cast<const CMP_REVREQ*>(a->value)); break;
    case NID_regInfo:
    case NID_responseInfo: v = octets(static_cast<const BUFFER*>(a->value)); break;
    default: return nullptr;
  }
  if (v == nullptr) return nullptr;
  CMP_TAGGED_ATTRIBUTE* t = CMP_TAGGED_ATTRIBUTE_new();
  // The type has to be set before the value is appended, since CMP_TAGGED_ATTRIBUTE_set_type
  // refuses a record that already has values. The append comes last, so in the failure branch v is
  // not yet in the list and is destroyed by the codec for its NID.
  if (t == nullptr || CMP_TAGGED_ATTRIBUTE_set_type(t, a->nid) != 1 ||
      ::ASN1_INTEGER_set(t->bodyPartID, a->body_part_id) != 1 || stack_push(t->attrValues, v) != 1) {
    CMP_TAGGED_ATTRIBUTE_meth(a->nid)->destroy(v);
    CMP_TAGGED_ATTRIBUTE_free(t);
    return nullptr;
  }
  return t;
}

// The request shared into a TaggedRequest, one reference added (lock 7).
CMP_TAGGED_REQUEST* tagged_request(const CMP_TREQ* r) {
  CMP_TAGGED_REQUEST* t = CMP_TAGGED_REQUEST_new();
  if (t == nullptr || r->value == nullptr) {
    CMP_TAGGED_REQUEST_free(t);
    return nullptr;
  }
  if (r->kind == CMP_TREQ_PKCS10) {
    const auto* q = static_cast<const CMP_TCERTREQ*>(r->value);
    CMP_TAGGED_CERTIFICATION_REQUEST* tcr = CMP_TAGGED_CERTIFICATION_REQUEST_new();
    // The checks run before the reference is taken, so these failure paths have no count to give
    // back, and tcr still has a NULL request when it is freed.
    if (tcr == nullptr || q->req == nullptr || q->req->req == nullptr ||
        ::ASN1_INTEGER_set(tcr->bodyPartID, q->body_part_id) != 1) {
      CMP_TAGGED_CERTIFICATION_REQUEST_free(tcr);
      CMP_TAGGED_REQUEST_free(t);
      return nullptr;
    }
    // The wrapper's free function will release this request as if it were its own. The added
    // reference pays for that release and keeps the plain view's request alive.
    CRYPTO_add_lock(&q->req->req->references, 1, CRYPTO_LOCK_X509_REQ, __FILE__, __LINE__);
    tcr->certificationRequest = q->req->req;
    CMP_TAGGED_REQUEST_set(t, CMP_TAGGED_REQUEST_TCR, tcr);
  } else if (r->kind == CMP_TREQ_CRMF) {
    const auto* c = static_cast<const CRMF*>(r->value);
    if (c->msg == nullptr) {
      CMP_TAGGED_REQUEST_free(t);
      return nullptr;
    }
    CRYPTO_add_lock(&c->msg->references, 1, CRYPTO_LOCK_X509_REQ, __FILE__, __LINE__);
    CMP_TAGGED_REQUEST_set(t, CMP_TAGGED_REQUEST_CRM, c->msg);
  } else {
    CMP_TAGGED_REQUEST_free(t);
    return nullptr;
  }
  return t;
}

bool fill_controls(const CMP* c, Stack<CMP_TAGGED_ATTRIBUTE>* out) {
  for (int i = 0, n = stack_num(c->attributes); i < n; ++i) {
    CMP_TAGGED_ATTRIBUTE* t = tagged_attribute(stack_value(c->attributes, i));
    // Entries are written in list order, and the first one that cannot be converted ends the whole
    // encoding. A tagged attribute that was not appended is still owned here.
    if (t == nullptr || stack_push(out, t) != 1) {
      CMP_TAGGED_ATTRIBUTE_free(t);
      return false;
    }
  }
  return true;
}

}  // namespace

BUFFER* CMP_get(CMP* c, int type) {
  if (c == nullptr) {
    fail(CADB_F_CMP_GET, kInternal);
    return nullptr;
  }
  // The old body goes by the type it was made for.
  body_free(c->type, c->body);
  // The pointer is cleared before anything can fail, so a failed build leaves no reference to the
  // body just released. The new body is made from the two lists alone; content that existed only
  // in the old body is not carried over.
  c->body = nullptr;
  c->type = type;
  void* body = nullptr;
  BUFFER* der = nullptr;
  if (type == CMP_TYPE_PKI_DATA) {
    CMP_PKI_DATA* d = CMP_PKI_DATA_new();
    bool ok = d != nullptr && fill_controls(c, d->controlSequence);
    for (int i = 0, n = stack_num(c->requests); ok && i < n; ++i) {
      CMP_TAGGED_REQUEST* t = tagged_request(stack_value(c->requests, i));
      ok = t != nullptr && stack_push(d->reqSequence, t) == 1;
      if (!ok) CMP_TAGGED_REQUEST_free(t);
    }
    if (ok) der = x2der(d, reinterpret_cast<::i2d_of_void*>(&i2d_CMP_PKI_DATA));
    // The body is recorded even when a step failed, so the common failure branch below can release
    // a half-filled one.
    body = d;
  } else if (type == CMP_TYPE_RESPONSE_BODY) {
    CMP_RESPONSE_BODY* d = CMP_RESPONSE_BODY_new();
    if (d != nullptr && fill_controls(c, d->controlSequence))
      der = x2der(d, reinterpret_cast<::i2d_of_void*>(&i2d_CMP_RESPONSE_BODY));
    body = d;
  }
  if (der == nullptr) {
    body_free(type, body);
    fail(CADB_F_CMP_GET, kInternal);
    return nullptr;
  }
  c->body = body;
  return der;
}

// ---- Reading ----

CMP_PKI_DATA* CMP_PKI_DATA_read_bio(::BIO* in) {
  CMP_PKI_DATA* d = vorna::ASN1_d2i_bio<CMP_PKI_DATA>(&CMP_PKI_DATA_new, &d2i_CMP_PKI_DATA, in, nullptr);
  if (d == nullptr) fail(CADB_F_CMP_READ_BIO, kAsn1Lib);
  return d;
}

CMP_RESPONSE_BODY* CMP_RESPONSE_BODY_read_bio(::BIO* in) {
  CMP_RESPONSE_BODY* d =
      vorna::ASN1_d2i_bio<CMP_RESPONSE_BODY>(&CMP_RESPONSE_BODY_new, &d2i_CMP_RESPONSE_BODY, in, nullptr);
  if (d == nullptr) fail(CADB_F_CMP_READ_BIO, kAsn1Lib);
  return d;
}

namespace {

CMP_STATUS* split_status(const CMP_STATUS_INFO* v) {
  // The plain record has room for one reference, the first. An empty list is refused and further
  // entries remain in the body. Pending information is not copied either: fail_info then keeps its
  // -1.
  if (stack_num(v->bodyList) < 1) return nullptr;
  CMP_STATUS* s = CMP_STATUS_new();
  if (s == nullptr) return nullptr;
  s->status = static_cast<int>(::ASN1_INTEGER_get(v->cMCStatus));
  s->body_part = ::ASN1_INTEGER_get(stack_value(v->bodyList, 0));
  if (v->other_type == CMP_OTHER_INFO_FAIL)
    s->fail_info = static_cast<int>(::ASN1_INTEGER_get(static_cast<const ::ASN1_INTEGER*>(v->other)));
  if (v->statusString != nullptr && (s->text = cp1251_of(v->statusString)) == nullptr) {
    CMP_STATUS_free(s);
    return nullptr;
  }
  return s;
}

CMP_REVREQ* split_revoke(const CMP_REVOKE_REQUEST* v) {
  CMP_REVREQ* r = CMP_REVREQ_new();
  if (r == nullptr) return nullptr;
  r->reason = static_cast<int>(::ASN1_ENUMERATED_get(v->reason));
  bool ok = (r->issuer = X509_NAME_dup(v->issuerName)) != nullptr &&
            (r->serial = content_bytes(v->serialNumber)) != nullptr;
  if (ok && v->invalidityDate != nullptr) {
    // The structure is zeroed before the time is parsed into it. It belongs to r from the moment
    // it is allocated, so a date that cannot be parsed is cleaned up with the record.
    r->invalidity_date = static_cast<struct tm*>(std::calloc(1, sizeof(struct tm)));
    ok = r->invalidity_date != nullptr && vorna::ASN1_TIME_to_tm(v->invalidityDate, r->invalidity_date) != nullptr;
  }
  if (ok && v->sharedSecret != nullptr) ok = (r->shared_secret = content_bytes(v->sharedSecret)) != nullptr;
  if (ok && v->comment != nullptr) ok = (r->comment = cp1251_of(v->comment)) != nullptr;
  if (!ok) {
    CMP_REVREQ_free(r);
    return nullptr;
  }
  return r;
}

bool split_attribute(CMP* c, const CMP_TAGGED_ATTRIBUTE* t) {
  if (!held_nid(t->nid)) return true;  // stays only in the body
  // The plain form holds a single value per attribute. An empty set or one with two values fails
  // the whole split instead of being shortened.
  if (stack_num(t->attrValues) != 1) return false;
  const void* v = stack_value(t->attrValues, 0);
  void* value = nullptr;
  switch (t->nid) {
    case NID_cmcStatusInfo: value = split_status(static_cast<const CMP_STATUS_INFO*>(v)); break;
    case NID_revokeRequest: value = split_revoke(static_cast<const CMP_REVOKE_REQUEST*>(v)); break;
    default: value = content_bytes(static_cast<const ::ASN1_STRING*>(v)); break;
  }
  if (value == nullptr) return false;
  CMP_TATTR* a = CMP_TATTR_new();
  if (a == nullptr) {
    value_free(t->nid, value);
    return false;
  }
  a->body_part_id = ::ASN1_INTEGER_get(t->bodyPartID);
  a->nid = t->nid;
  a->value = value;
  if (!push_attr(c, a)) {
    CMP_TATTR_free(a);
    return false;
  }
  return true;
}

bool split_request(CMP* c, const CMP_TAGGED_REQUEST* t) {
  CMP_TREQ* r = CMP_TREQ_new();
  if (r == nullptr) return false;
  bool ok = false;
  if (t->type == CMP_TAGGED_REQUEST_TCR) {
    const auto* tcr = static_cast<const CMP_TAGGED_CERTIFICATION_REQUEST*>(t->value);
    CMP_TCERTREQ* q = CMP_TCERTREQ_new();
    if (q != nullptr) {
      // The kind and value are set before the view is built, so a failing PKCS10_split leaves q to
      // be released through CMP_TREQ_free. An unknown request type leaves ok false and ends in the
      // same branch.
      r->kind = CMP_TREQ_PKCS10;
      r->value = q;
      q->body_part_id = ::ASN1_INTEGER_get(tcr->bodyPartID);
      ok = (q->req = PKCS10_split(tcr->certificationRequest, -1)) != nullptr;
    }
  } else if (t->type == CMP_TAGGED_REQUEST_CRM) {
    CRMF* view = CRMF_split(static_cast<CRMF_CERT_REQ_MSG*>(t->value), -1);
    if (view != nullptr) {
      r->kind = CMP_TREQ_CRMF;
      r->value = view;
      ok = true;
    }
  }
  if (!ok || !push_req(c, r)) {
    CMP_TREQ_free(r);
    return false;
  }
  return true;
}

// Stops at the first entry that cannot be split and leaves the earlier ones in the object;
// CMP_split then frees the whole object. A response body has no requests, so that list stays NULL.
bool split_fill(CMP* c) {
  const Stack<CMP_TAGGED_ATTRIBUTE>* controls;
  const Stack<CMP_TAGGED_REQUEST>* requests = nullptr;
  if (c->type == CMP_TYPE_PKI_DATA) {
    auto* d = static_cast<CMP_PKI_DATA*>(c->body);
    controls = d->controlSequence;
    requests = d->reqSequence;
  } else {
    controls = static_cast<CMP_RESPONSE_BODY*>(c->body)->controlSequence;
  }
  for (int i = 0, n = stack_num(controls); i < n; ++i)
    if (!split_attribute(c, stack_value(controls, i))) return false;
  for (int i = 0, n = stack_num(requests); i < n; ++i)
    if (!split_request(c, stack_value(requests, i))) return false;
  return true;
}

}  // namespace

CMP* CMP_split(void* body, int type) {
  if (body == nullptr) return nullptr;
  if (type != CMP_TYPE_PKI_DATA && type != CMP_TYPE_RESPONSE_BODY) {
    fail(CADB_F_CMP_SPLIT, kInternal);
    return nullptr;
  }
  CMP* c = CMP_new();
  if (c == nullptr) {
    fail(CADB_F_CMP_SPLIT, kCadbLib);
    return nullptr;
  }
  int* refs = type == CMP_TYPE_PKI_DATA ? &static_cast<CMP_PKI_DATA*>(body)->references
                                        : &static_cast<CMP_RESPONSE_BODY*>(body)->references;
  // The reference is taken before the split so that CMP_free can drop it on failure. The caller
  // keeps its own: a freshly decoded body goes from 1 to 2 here, and back to 1 when either holder
  // lets go.
  CRYPTO_add_lock(refs, 1, CRYPTO_LOCK_CMS, __FILE__, __LINE__);
  c->type = type;
  c->body = body;
  if (!split_fill(c)) {
    CMP_free(c);
    fail(CADB_F_CMP_SPLIT, kCadbLib);
    return nullptr;
  }
  return c;
}

CMP* CMP_read(const unsigned char* data, int len, int type) {
  // NULL data returns NULL without queuing an error, whereas a negative length or an unknown type
  // does queue one.
  if (data == nullptr) return nullptr;
  if (len < 0 || (type != CMP_TYPE_PKI_DATA && type != CMP_TYPE_RESPONSE_BODY)) {
    fail(CADB_F_CMP_READ, kCadbLib);
    return nullptr;
  }
  ::BIO* b = ::BIO_new_mem_buf(data, len);
  if (b == nullptr) {
    fail(CADB_F_CMP_READ, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  void* body = type == CMP_TYPE_PKI_DATA ? static_cast<void*>(CMP_PKI_DATA_read_bio(b))
                                         : static_cast<void*>(CMP_RESPONSE_BODY_read_bio(b));
  ::BIO_free(b);
  CMP* c = body != nullptr ? CMP_split(body, type) : nullptr;
  // Gives back the reader's own reference. After a successful split the count drops from 2 to 1
  // and the object keeps the body; after a failed split it drops from 1 to 0 and the body is
  // freed.
  body_free(type, body);
  if (c == nullptr) fail(CADB_F_CMP_READ, kCadbLib);
  return c;
}

}  // namespace vorna
