// Attribute templates.
#include "keystore/pkcs11/pkcs11_attr.hpp"

#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/openssl.hpp"

namespace vorna {

namespace {

// One parameter set: its NID and the complete DER of its OID, tag and length included. The array
// fits the longest entry, so len and not sizeof gives the bytes to use; shorter entries end in
// zeros.
struct ParamOid {
  int nid;
  bool r3410;  // a GOST R 34.10 signature parameter set
  unsigned char der[11];
  unsigned char len;
};

const ParamOid kParamOids[] = {
    {283, true, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 9},
    {284, true, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 9},
    {285, true, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 9},
    {286, true, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, 9},
    {287, true, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, 9},
    {419, true, {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01}, 11},
    {407, true, {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01}, 11},
    {408, true, {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02}, 11},
    {420, true, {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03}, 11},
    {275, false, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01}, 9},
    {391, false, {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}, 10},
    {392, false, {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03}, 10},
    {291, false, {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01}, 9},
};

// Linear search; the result points into the constant table, so it stays valid and is not freed.
const ParamOid* find_oid(int nid) {
  for (const auto& p : kParamOids)
    if (p.nid == nid) return &p;
  return nullptr;
}

// Named constants because an attribute value is passed by address.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// Clears and frees one value. CK_UNAVAILABLE_INFORMATION is a marker with all bits set, not a
// size, so wiping by it would run far past the buffer. ulValueLen keeps its old number, and a
// caller that reuses the attribute must set it.
void wipe_value(CK_ATTRIBUTE& a) {
  if (a.pValue != nullptr && a.ulValueLen != 0 && a.ulValueLen != CK_UNAVAILABLE_INFORMATION)
    ::OPENSSL_cleanse(a.pValue, a.ulValueLen);
  std::free(a.pValue);
  a.pValue = nullptr;
}

// Builder of the fixed templates: every add must succeed, else the template
// is dropped and the function's entry pushed.
class Builder {
 public:
  // A failed allocation leaves t_ NULL, which turns each later add into a no-op until take reports
  // it.
  explicit Builder(int func) : func_(func), t_(PKCS11_ATTRIBUTES_new()) {}
  ~Builder() { PKCS11_ATTRIBUTES_free(t_); }
  // The first failure frees the template, so a chain needs no checks between its links.
  Builder& add(CK_ATTRIBUTE_TYPE type, const void* v, CK_ULONG len) {
    if (t_ != nullptr && !PKCS11_ATTRIBUTES_add(t_, type, v, len)) {
      PKCS11_ATTRIBUTES_free(t_);
      t_ = nullptr;
    }
    return *this;
  }
  // The address of the parameter is enough, since PKCS11_ATTRIBUTES_add copies the bytes before it
  // returns.
  Builder& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return add(type, &v, sizeof(v)); }
  Builder& flag(CK_ATTRIBUTE_TYPE type, bool v) { return add(type, v ? &kTrue : &kFalse, sizeof(CK_BBOOL)); }
  // The length leaves out the terminating zero.
  Builder& text(CK_ATTRIBUTE_TYPE type, const char* s) { return add(type, s, std::strlen(s)); }
  Builder& oid(CK_ATTRIBUTE_TYPE type, int nid) {
    // The NID must be in kParamOids, as the result is used unchecked; the templates below pass
    // 283, 407, 275, 391, 392 and 291, which are.
    const ParamOid* p = find_oid(nid);
    return add(type, p->der, p->len);
  }
  // Passes ownership to the caller and clears t_, so the destructor has nothing left to free.
  PKCS11_ATTRIBUTES* take() {
    if (t_ == nullptr) PKCS11err(func_, ERR_R_MALLOC_FAILURE);
    PKCS11_ATTRIBUTES* r = t_;
    t_ = nullptr;
    return r;
  }

 private:
  int func_;
  PKCS11_ATTRIBUTES* t_;
};

// CKA_KEY_TYPE of a key type NID, or 0 with *ok false.
CK_ULONG key_type_of(int nid, bool* ok) {
  *ok = true;
  // Two key type NIDs share CKK_GOSTR3410. Failure is told through ok because 0 is itself a
  // PKCS#11 key type, CKK_RSA.
  switch (nid) {
    case 271:
    case 388: return CKK_GOSTR3410;
    case 389: return CKK_GOSTR3410_512;
    default: *ok = false; return 0;
  }
}

}  // namespace

// The caller gets a pointer into the table and must not free it; for an unknown NID *len is left
// as it was.
const unsigned char* pkcs11_param_oid_der(int nid, CK_ULONG* len) {
  const ParamOid* p = find_oid(nid);
  if (p == nullptr) return nullptr;
  if (len != nullptr) *len = p->len;
  return p->der;
}

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_new() {
  // Zeroed memory is a valid empty template: count 0 and a NULL array, which realloc accepts for
  // the first add.
  auto* t = static_cast<PKCS11_ATTRIBUTES*>(std::calloc(1, sizeof(PKCS11_ATTRIBUTES)));
  if (t == nullptr) PKCS11err(PKCS11_F_PKCS11_ATTRIBUTES_NEW, ERR_R_MALLOC_FAILURE);
  return t;
}

void PKCS11_ATTRIBUTES_free(PKCS11_ATTRIBUTES* t) {
  if (t == nullptr) return;
  for (int i = 0; i < t->count; ++i) wipe_value(t->attributes[i]);
  std::free(t->attributes);
  std::free(t);
}

// The new value is allocated and copied before the template is touched. A failed call therefore
// leaves the template as it was, and value may even point at the bytes being replaced.
int PKCS11_ATTRIBUTES_add(PKCS11_ATTRIBUTES* t, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  if (t == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_ATTRIBUTES_ADD, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  void* v = nullptr;
  // A zero length stores a NULL value, which still counts as a present attribute.
  if (len != 0) {
    if (len == CK_UNAVAILABLE_INFORMATION || (v = std::malloc(len)) == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_ATTRIBUTES_ADD, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    if (value != nullptr)
      std::memcpy(v, value, len);
    else
      std::memset(v, 0, len);
  }
  CK_ATTRIBUTE* a = PKCS11_ATTRIBUTES_get(t, type);
  if (a == nullptr) {
    // The array grows by one and may move, so pointers from PKCS11_ATTRIBUTES_get do not survive
    // the add of a new type. If realloc fails, the old array is intact and still owned by t.
    auto* grown = static_cast<CK_ATTRIBUTE*>(std::realloc(t->attributes, (t->count + 1) * sizeof(CK_ATTRIBUTE)));
    if (grown == nullptr) {
      std::free(v);
      PKCS11err(PKCS11_F_PKCS11_ATTRIBUTES_ADD, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    t->attributes = grown;
    a = &t->attributes[t->count++];
    a->type = type;
    a->pValue = nullptr;
  } else {
    // A known type keeps its place in the order; only its old value is wiped and released.
    wipe_value(*a);
  }
  a->pValue = v;
  a->ulValueLen = len;
  return 1;
}

int PKCS11_ATTRIBUTES_set(PKCS11_ATTRIBUTES* t, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  return PKCS11_ATTRIBUTES_add(t, type, value, len);
}

// Returns a pointer into the template, not a copy. NULL for an absent type pushes no error, as add
// relies on this to tell new types from known ones.
CK_ATTRIBUTE* PKCS11_ATTRIBUTES_get(PKCS11_ATTRIBUTES* t, CK_ATTRIBUTE_TYPE type) {
  if (t == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_ATTRIBUTES_GET, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  for (int i = 0; i < t->count; ++i)
    if (t->attributes[i].type == type) return &t->attributes[i];
  return nullptr;
}

// Deep copy: each value gets its own memory, so both templates are freed separately.
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_copy(const PKCS11_ATTRIBUTES* t) {
  if (t == nullptr) return nullptr;
  PKCS11_ATTRIBUTES* c = PKCS11_ATTRIBUTES_new();
  for (int i = 0; c != nullptr && i < t->count; ++i) {
    const CK_ATTRIBUTE& a = t->attributes[i];
    // An unavailable length becomes an empty value, because add would refuse the marker and fail
    // the whole copy.
    const CK_ULONG len = a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen;
    if (!PKCS11_ATTRIBUTES_add(c, a.type, a.pValue, len)) {
      PKCS11_ATTRIBUTES_free(c);
      c = nullptr;
    }
  }
  return c;
}

int PKCS11_ATTRIBUTES_set_ecgost_3410_params(PKCS11_ATTRIBUTES* t, int nid) {
  const ParamOid* p = find_oid(nid);
  // The table also holds sets that are not for signatures: 275 is found but refused here, while
  // 283 is accepted.
  if (p == nullptr || !p->r3410) return 0;
  return PKCS11_ATTRIBUTES_add(t, CKA_GOSTR3410_PARAMS, p->der, p->len);
}

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_pse_object() {
  return Builder(PKCS11_F_PKCS11_ATTRIBUTES_PSE_OBJECT)
      .ulong(CKA_CLASS, CKO_DATA)
      .flag(CKA_TOKEN, true)
      .text(CKA_APPLICATION, "Tarvane software")
      .take();
}

// A base to extend: with CKA_ID added it is a search filter, and with label, value and subject as
// well it creates an object.
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_certificate() {
  return Builder(PKCS11_F_PKCS11_ATTRIBUTES_CERTIFICATE)
      .ulong(CKA_CLASS, CKO_CERTIFICATE)
      .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .flag(CKA_TOKEN, true)
      .take();
}

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_public_key() {
  return Builder(PKCS11_F_PKCS11_ATTRIBUTES_PUBLIC_KEY).ulong(CKA_CLASS, CKO_PUBLIC_KEY).flag(CKA_TOKEN, true).take();
}

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_private_key() {
  return Builder(PKCS11_F_PKCS11_ATTRIBUTES_PRIVATE_KEY).ulong(CKA_CLASS, CKO_PRIVATE_KEY).flag(CKA_TOKEN, true).take();
}

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_private_key_template(int key_type, int flags) {
  bool ok = false;
  // The key type is checked for the temporary form too, although that form does not store it.
  const CK_ULONG kt = key_type_of(key_type, &ok);
  if (!ok) {
    PKCS11err(PKCS11_F_PKCS11_ATTRIBUTES_PRIVATE_KEY_TEMPLATE, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  const bool temporary = (flags & PKCS11_TEMPLATE_TEMPORARY) != 0;
  Builder b(PKCS11_F_PKCS11_ATTRIBUTES_PRIVATE_KEY_TEMPLATE);
  // With flags 0 the template has eight attributes; with bit 0 set, class and key type drop out
  // and six remain.
  if (!temporary) b.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, kt);
  b.flag(CKA_TOKEN, true).flag(CKA_PRIVATE, true).flag(CKA_SENSITIVE, true).flag(CKA_EXTRACTABLE, false).flag(CKA_SIGN, true);
  b.text(CKA_LABEL, temporary ? "Temporary private key object" : "Private Key");
  return b.take();
}

PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_public_key_template(int key_type, int flags) {
  bool ok = false;
  const CK_ULONG kt = key_type_of(key_type, &ok);
  if (!ok) {
    PKCS11err(PKCS11_F_PKCS11_ATTRIBUTES_PUBLIC_KEY_TEMPLATE, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  Builder b(PKCS11_F_PKCS11_ATTRIBUTES_PUBLIC_KEY_TEMPLATE);
  // The permanent form carries no parameter sets; a caller that needs them adds them itself.
  if ((flags & PKCS11_TEMPLATE_TEMPORARY) == 0) {
    b.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, kt).flag(CKA_TOKEN, true).flag(CKA_VERIFY, true);
    return b.text(CKA_LABEL, "Public Key").take();
  }
  b.flag(CKA_TOKEN, true).flag(CKA_VERIFY, true);
  // Type 389 takes set 407, types 271 and 388 take 283. The digest set differs for each type: 271
  // gives 275, 388 gives 391 and 389 gives 392. Only 271 also gets a cipher set.
  b.oid(CKA_GOSTR3410_PARAMS, key_type == 389 ? 407 : 283);
  b.oid(CKA_GOSTR3411_PARAMS, key_type == 271 ? 275 : key_type == 388 ? 391 : 392);
  if (key_type == 271) b.oid(CKA_GOST28147_PARAMS, 291);
  return b.text(CKA_LABEL, "Temporary public key object").take();
}

// A session object, gone when its session closes, and neither sensitive nor unextractable, so
// PKCS#11 lets its value be read back.
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_ecgost_kek_template() {
  return Builder(PKCS11_F_PKCS11_ATTRIBUTES_ECGOST_KEK_TEMPLATE)
      .ulong(CKA_CLASS, CKO_SECRET_KEY)
      .ulong(CKA_KEY_TYPE, CKK_GOST28147)
      .flag(CKA_TOKEN, false)
      .flag(CKA_SENSITIVE, false)
      .flag(CKA_EXTRACTABLE, true)
      .oid(CKA_GOST28147_PARAMS, 291)
      .take();
}

// Same content as the KEK template, so a failure is also reported under the KEK function code.
PKCS11_ATTRIBUTES* PKCS11_ATTRIBUTES_ecgost_cek_template() { return PKCS11_ATTRIBUTES_ecgost_kek_template(); }

}  // namespace vorna
