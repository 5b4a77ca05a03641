/*
 * Turns decoded certificate extensions into plain heap records. CADB_V3EXT_parse maps the NID of
 * an extension to a Kind, and the Kind chooses the builder and later the release function, so
 * these tables must agree. A composite builder starts from a zeroed record, fills it field by
 * field, and at the first failure passes the partial record to its own free function, queues
 * errors and returns null. Lists go through one shared template. Extensions without a typed form
 * keep a copy of their DER instead.
 */
#include "certmodel/cadb_v3ext.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/v3_akey.hpp"
#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_cpols.hpp"
#include "certmodel/v3_crld.hpp"
#include "certmodel/v3_dirattr.hpp"
#include "certmodel/v3_genn.hpp"
#include "certmodel/v3_info.hpp"
#include "certmodel/v3_istool.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/v3_ncons.hpp"
#include "certmodel/v3_pkey_period.hpp"
#include "certmodel/x509_name_split.hpp"
#include "core/a_time.hpp"
#include "core/bio.hpp"
#include "core/x509_algor.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

constexpr int kLib = 66;

// The cause, then the closing entry under the converter's own code.
void fail(int cause_func, int cause_reason, int func) {
  VORNA_ERR(kLib, cause_func, cause_reason);
  VORNA_ERR(kLib, func, CADB_R_CADB_LIB);
}

// Zero bytes make the pointers null and the counts 0, so a half-filled record can go to its free
// function at any moment. No constructor runs and std::free releases the block, so T has to be a
// plain struct.
template <class T>
T* zeroed(int func) {
  auto* p = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (p == nullptr) VORNA_ERR(kLib, func, ERR_R_MALLOC_FAILURE);
  return p;
}

// Wipes the record itself and nothing it points to, so callers release the children first. p must
// not be null; the free functions test for that before they call.
template <class T>
void wipe_free(T* p) {
  ::OPENSSL_cleanse(p, sizeof(T));
  std::free(p);
}

// Converts every element with parse; one failure frees the list.
template <class V, class S>
Stack<V>* parse_list(const Stack<S>* in, V* (*parse)(const S*), void (*free_fn)(V*), int func,
                     int cause_func = CADB_F_CADB_CERT_POLICIES_PARSE) {
  // A null list gives null without an error entry, while an empty list gives an empty stack. As
  // null also means failure, callers test the source pointer first when the list is optional.
  if (in == nullptr) return nullptr;
  Stack<V>* out = stack_new<V>();
  if (out == nullptr) {
    fail(cause_func, ERR_R_MALLOC_FAILURE, func);
    return nullptr;
  }
  for (int i = 0, n = stack_num(in); i < n; ++i) {
    V* v = parse(stack_value(in, i));
    if (v == nullptr || stack_push(out, v) == 0) {
      // Two failures meet here: an element that did not convert, and one that converted but could
      // not be stored. In the second case the list doesn't own v yet, so it is freed separately
      // before the list.
      const int reason = v == nullptr ? ERR_R_INTERNAL_ERROR : ERR_R_MALLOC_FAILURE;
      if (v != nullptr) free_fn(v);
      stack_pop_free(out, free_fn);
      // The callers in this code all leave cause_func at its default, so the first entry carries
      // the certificate policies code whatever the list holds; the closing entry names the actual
      // converter.
      fail(cause_func, reason, func);
      return nullptr;
    }
  }
  return out;
}

}  // namespace

// ---- Single values ----

BUFFER* ASN1_INTEGER_parse(const ::ASN1_STRING* s) {
  // The bytes are the magnitude, most significant first. The sign is held in the type of the
  // string and is not carried over.
  if (s == nullptr) return nullptr;
  return BUFFER_fill(s->data, s->length);
}

BUFFER* OCTET_STRING_parse(const ::ASN1_STRING* s) {
  if (s == nullptr) return nullptr;
  return BUFFER_fill(s->data, s->length);
}

// Returns one flat block from malloc, which its owners release with CADB_free. The conversion runs
// into a local first, so nothing is allocated for a time that does not convert.
struct tm* ASN1_TIME_parse(const ::ASN1_STRING* t) {
  if (t == nullptr) return nullptr;
  struct tm when{};
  if (vorna::ASN1_TIME_to_tm(t, &when) == nullptr) return nullptr;
  auto* out = static_cast<struct tm*>(std::malloc(sizeof(struct tm)));
  if (out == nullptr) {
    VORNA_ERR(kLib, CADB_F_ASN1_TIME_PARSE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  *out = when;
  return out;
}

BUFFER* IP_ADDRESS_parse(const ::ASN1_STRING* s) {
  if (s == nullptr || s->data == nullptr) return nullptr;
  char text[64];
  const unsigned char* p = s->data;
  if (s->length == 4)
    std::snprintf(text, sizeof text, "%i.%i.%i.%i", p[0], p[1], p[2], p[3]);
  else if (s->length == 8)
    std::snprintf(text, sizeof text, "%i.%i.%i.%i/%i.%i.%i.%i", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  else
    return nullptr;
  // A length of -1 has the text measured up to its terminating zero.
  return BUFFER_fill(text, -1);
}

CADB_OID* ASN1_OBJECT_parse(const ASN1_OBJECT* o) {
  if (o == nullptr) return nullptr;
  CADB_OID* r = CADB_OID_new();
  if (r == nullptr) return nullptr;
  // An identifier missing from the object table has nid 0. The record is still returned, with both
  // names null and the dotted text to identify it.
  r->nid = OBJ_obj2nid(o);
  if (r->nid != 0) {
    r->ln = OBJ_nid2ln(r->nid);
    r->sn = OBJ_nid2sn(r->nid);
  }
  char dotted[256];
  const int n = OBJ_obj2txt(dotted, sizeof dotted, o, 1);
  if (n > 0) {
    // OBJ_obj2txt returns the full length even when it had to cut the text, so the length is
    // limited to what the array holds: a result of 300 copies 255 characters.
    r->txt = BUFFER_fill(dotted, n < static_cast<int>(sizeof dotted) ? n : static_cast<int>(sizeof dotted) - 1);
    if (r->txt == nullptr) {
      CADB_OID_free(r);
      return nullptr;
    }
  }
  return r;
}

// Writes the string into a memory BIO and makes one ATTRIBUTE node from the result. An empty
// string gives a node with empty text, so null stands for null input or a failure. The nid is 0
// here; X509_ATTRIBUTE_parse fills it in.
ATTRIBUTE* ASN1_STRING_parse(const ::ASN1_STRING* s) {
  if (s == nullptr) return nullptr;
  ::BIO* mem = ::BIO_new(BIO_s_mem());
  if (mem == nullptr) return nullptr;
  ATTRIBUTE* head = nullptr;
  if (s->length <= 0 || s->data == nullptr || BIO_write_asn1_string(mem, s->type, s->data, s->length) != 0) {
    char* p = nullptr;
    // p points into the BIO's own buffer, so the node has to be made before the BIO is freed.
    const long len = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &p);
    ATTRIBUTE_add_ex(&head, 0, len > 0 ? p : "", len > 0 ? static_cast<int>(len) : 0, s->type);
  }
  ::BIO_free(mem);
  return head;
}

// Accepts an attribute with exactly one value of a text type. A set of none or of two, or a value
// such as an integer, returns null, which makes CADB_ATTRIBUTES_parse drop its whole list.
ATTRIBUTE* X509_ATTRIBUTE_parse(const X509_ATTRIBUTE* a) {
  if (a == nullptr) return nullptr;
  const ASN1_TYPE* v = nullptr;
  if (a->single) {
    v = a->value.single;
  } else {
    if (stack_num(a->value.set) != 1) return nullptr;
    v = stack_value(a->value.set, 0);
  }
  if (v == nullptr) return nullptr;
  // Guards the union below: value.asn1_string is read just for the types listed here.
  switch (v->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_BMPSTRING:
      break;
    default:
      return nullptr;
  }
  ATTRIBUTE* r = ASN1_STRING_parse(v->value.asn1_string);
  if (r != nullptr) r->nid = a->object != nullptr ? OBJ_obj2nid(a->object) : 0;
  return r;
}

// ---- General names ----

CADB_GENERAL_NAME* CADB_GENERAL_NAME_new() { return zeroed<CADB_GENERAL_NAME>(CADB_F_CADB_GENERAL_NAME_NEW); }

// type says which union member is live, so these cases must match those of
// CADB_GENERAL_NAME_parse. Types not listed hold no value, and the record alone is released.
void CADB_GENERAL_NAME_free(CADB_GENERAL_NAME* g) {
  if (g == nullptr) return;
  switch (g->type) {
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
    case GEN_DIRNAME:
      ATTRIBUTE_free(g->value.text);
      break;
    case GEN_IPADD:
      BUFFER_free(g->value.ip);
      break;
    case GEN_RID:
      CADB_OID_free(g->value.rid);
      break;
    default:
      break;
  }
  wipe_free(g);
}

// Returns null for null input or short memory, not for a bad value. A name that does not convert,
// or whose type has no case here, still yields a record with its type and an empty value, so one
// odd name does not sink the list around it.
CADB_GENERAL_NAME* CADB_GENERAL_NAME_parse(const GENERAL_NAME* g) {
  if (g == nullptr) return nullptr;
  CADB_GENERAL_NAME* r = CADB_GENERAL_NAME_new();
  if (r == nullptr) {
    fail(CADB_F_CADB_GENERAL_NAME_PARSE, ERR_R_MALLOC_FAILURE, CADB_F_CADB_GENERAL_NAME_PARSE);
    return nullptr;
  }
  // Set before the value, since the free function goes by it.
  r->type = g->type;
  // A text that does not convert leaves the value empty.
  ::ERR_set_mark();
  switch (g->type) {
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_URI:
      r->value.text = ASN1_STRING_parse(g->d.ia5);
      break;
    case GEN_DIRNAME:
      r->value.text = X509_NAME_split(g->d.dirn);
      break;
    case GEN_IPADD:
      r->value.ip = IP_ADDRESS_parse(g->d.ip);
      break;
    case GEN_RID:
      r->value.rid = ASN1_OBJECT_parse(g->d.rid);
      break;
    default:
      break;
  }
  ::ERR_pop_to_mark();
  return r;
}

CADB_GENERAL_NAMES* CADB_GENERAL_NAMES_parse(const Stack<GENERAL_NAME>* names) {
  return parse_list<CADB_GENERAL_NAME, GENERAL_NAME>(names, CADB_GENERAL_NAME_parse, CADB_GENERAL_NAME_free,
                                                     CADB_F_CADB_GENERAL_NAME_PARSE);
}

void CADB_GENERAL_NAMES_free(CADB_GENERAL_NAMES* names) { stack_pop_free(names, CADB_GENERAL_NAME_free); }

// ---- Authority key identifier ----

CADB_AUTHORITY_KEYID* CADB_AUTHORITY_KEYID_new() { return zeroed<CADB_AUTHORITY_KEYID>(CADB_F_CADB_AUTHORITY_KEYID_NEW); }

void CADB_AUTHORITY_KEYID_free(CADB_AUTHORITY_KEYID* a) {
  if (a == nullptr) return;
  BUFFER_free(a->keyid);
  CADB_GENERAL_NAMES_free(a->issuer);
  BUFFER_free(a->serial);
  wipe_free(a);
}

// Each field is optional: an absent one stays null, a present one has to convert or the whole
// record fails. The result is stored before it is tested, so whatever was built by then is
// reachable from r and is released with it.
CADB_AUTHORITY_KEYID* CADB_AUTHORITY_KEYID_parse(const AUTHORITY_KEYID* a) {
  if (a == nullptr) return nullptr;
  CADB_AUTHORITY_KEYID* r = CADB_AUTHORITY_KEYID_new();
  bool ok = r != nullptr;
  if (ok && a->keyid != nullptr) ok = (r->keyid = OCTET_STRING_parse(a->keyid)) != nullptr;
  if (ok && a->issuer != nullptr) ok = (r->issuer = CADB_GENERAL_NAMES_parse(a->issuer)) != nullptr;
  if (ok && a->serial != nullptr) ok = (r->serial = ASN1_INTEGER_parse(a->serial)) != nullptr;
  if (!ok) {
    CADB_AUTHORITY_KEYID_free(r);
    fail(CADB_F_CADB_AUTHORITY_KEYID_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_AUTHORITY_KEYID_PARSE);
    return nullptr;
  }
  return r;
}

// ---- Basic constraints ----

CADB_BASIC_CONSTRAINTS* CADB_BASIC_CONSTRAINTS_new() {
  return zeroed<CADB_BASIC_CONSTRAINTS>(CADB_F_CADB_BASIC_CONSTRAINTS_NEW);
}

void CADB_BASIC_CONSTRAINTS_free(CADB_BASIC_CONSTRAINTS* b) {
  if (b != nullptr) wipe_free(b);
}

CADB_BASIC_CONSTRAINTS* CADB_BASIC_CONSTRAINTS_parse(const BASIC_CONSTRAINTS* b) {
  if (b == nullptr) return nullptr;
  CADB_BASIC_CONSTRAINTS* r = CADB_BASIC_CONSTRAINTS_new();
  if (r == nullptr) {
    fail(CADB_F_CADB_BASIC_CONSTRAINTS_PARSE, ERR_R_MALLOC_FAILURE, CADB_F_CADB_BASIC_CONSTRAINTS_PARSE);
    return nullptr;
  }
  r->ca = b->ca;
  // -1 marks an absent path length, because 0 is a real limit: no further CA below this one.
  r->pathlen = b->pathlen != nullptr ? static_cast<int>(::ASN1_INTEGER_get(b->pathlen)) : -1;
  return r;
}

// ---- Policies ----

CADB_NOTICE_REF* CADB_NOTICE_REF_new() { return zeroed<CADB_NOTICE_REF>(CADB_F_CADB_NOTICE_REF_NEW); }

// Frees both fields whether or not they were filled, as it also takes the partial records of the
// parse function.
void CADB_NOTICE_REF_free(CADB_NOTICE_REF* r) {
  if (r == nullptr) return;
  ATTRIBUTE_free(r->organization);
  BUFFER_free(r->numbers);
  wipe_free(r);
}

CADB_NOTICE_REF* CADB_NOTICE_REF_parse(const NOTICEREF* r) {
  if (r == nullptr) return nullptr;
  CADB_NOTICE_REF* out = CADB_NOTICE_REF_new();
  bool ok = out != nullptr;
  if (ok && r->organization != nullptr) ok = (out->organization = ASN1_STRING_parse(r->organization)) != nullptr;
  if (ok && r->noticenos != nullptr) {
    // Sized from the numbers written: any value appears in full.
    std::string text;
    // std::string can throw when memory is short. The exception is caught here and becomes an
    // ordinary failure, so out is still released and nothing is thrown to the caller.
    try {
      for (int i = 0, n = stack_num(r->noticenos); i < n; ++i) {
        const ::ASN1_STRING* num = stack_value(r->noticenos, i);
        char one[24];
        // The numbers are joined by commas without spaces: 1, 2 and 7 give 1,2,7. A 64-bit value
        // has at most 20 digits, so 24 characters hold one number with its zero.
        std::snprintf(one, sizeof one, "%lu", static_cast<unsigned long>(::ASN1_INTEGER_get(num)));
        if (i > 0) text += ',';
        text += one;
      }
      ok = (out->numbers = BUFFER_fill(text.data(), static_cast<int>(text.size()))) != nullptr;
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    CADB_NOTICE_REF_free(out);
    fail(CADB_F_CADB_NOTICE_REF_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_NOTICE_REF_PARSE);
    return nullptr;
  }
  return out;
}

CADB_USER_NOTICE* CADB_USER_NOTICE_new() { return zeroed<CADB_USER_NOTICE>(CADB_F_CADB_USER_NOTICE_NEW); }

void CADB_USER_NOTICE_free(CADB_USER_NOTICE* u) {
  if (u == nullptr) return;
  CADB_NOTICE_REF_free(u->ref);
  ATTRIBUTE_free(u->text);
  wipe_free(u);
}

// The reference and the text are both optional, so a notice with neither gives an empty record and
// counts as success.
CADB_USER_NOTICE* CADB_USER_NOTICE_parse(const USERNOTICE* u) {
  if (u == nullptr) return nullptr;
  CADB_USER_NOTICE* out = CADB_USER_NOTICE_new();
  bool ok = out != nullptr;
  if (ok && u->noticeref != nullptr) ok = (out->ref = CADB_NOTICE_REF_parse(u->noticeref)) != nullptr;
  if (ok && u->exptext != nullptr) ok = (out->text = ASN1_STRING_parse(u->exptext)) != nullptr;
  if (!ok) {
    CADB_USER_NOTICE_free(out);
    fail(CADB_F_CADB_USER_NOTICE_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_USER_NOTICE_PARSE);
    return nullptr;
  }
  return out;
}

CADB_POLICY_QUALIFIER* CADB_POLICY_QUALIFIER_new() {
  return zeroed<CADB_POLICY_QUALIFIER>(CADB_F_CADB_POLICY_QUALIFIER_NEW);
}

// nid chooses the union member. A qualifier with another nid has no value to release, just its
// identifier.
void CADB_POLICY_QUALIFIER_free(CADB_POLICY_QUALIFIER* q) {
  if (q == nullptr) return;
  CADB_OID_free(q->qualifier);
  if (q->nid == NID_id_qt_cps) ATTRIBUTE_free(q->value.cps);
  else if (q->nid == NID_id_qt_unotice) CADB_USER_NOTICE_free(q->value.usernotice);
  wipe_free(q);
}

CADB_POLICY_QUALIFIER* CADB_POLICY_QUALIFIER_parse(const POLICYQUALINFO* q) {
  if (q == nullptr) return nullptr;
  CADB_POLICY_QUALIFIER* out = CADB_POLICY_QUALIFIER_new();
  bool ok = out != nullptr;
  if (ok) {
    // Stored before the value is built, so that a failure further down frees the right union
    // member.
    out->nid = q->pqualid != nullptr ? OBJ_obj2nid(q->pqualid) : 0;
    // The identifier is required: a null pqualid gives null here and fails the record. An
    // identifier of another kind passes and is kept without a value.
    ok = (out->qualifier = ASN1_OBJECT_parse(q->pqualid)) != nullptr;
  }
  if (ok && out->nid == NID_id_qt_cps) ok = (out->value.cps = ASN1_STRING_parse(q->d.cpsuri)) != nullptr;
  if (ok && out->nid == NID_id_qt_unotice)
    ok = (out->value.usernotice = CADB_USER_NOTICE_parse(q->d.usernotice)) != nullptr;
  if (!ok) {
    CADB_POLICY_QUALIFIER_free(out);
    fail(CADB_F_CADB_POLICY_QUALIFIER_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_POLICY_QUALIFIER_PARSE);
    return nullptr;
  }
  return out;
}

CADB_POLICY_QUALIFIERS* CADB_POLICY_QUALIFIERS_parse(const Stack<POLICYQUALINFO>* qs) {
  return parse_list<CADB_POLICY_QUALIFIER, POLICYQUALINFO>(qs, CADB_POLICY_QUALIFIER_parse, CADB_POLICY_QUALIFIER_free,
                                                           CADB_F_CADB_POLICY_QUALIFIER_PARSE);
}

CADB_POLICY_INFO* CADB_POLICY_INFO_new() { return zeroed<CADB_POLICY_INFO>(CADB_F_CADB_POLICY_INFO_NEW); }

void CADB_POLICY_INFO_free(CADB_POLICY_INFO* p) {
  if (p == nullptr) return;
  CADB_OID_free(p->policy);
  stack_pop_free(p->qualifiers, CADB_POLICY_QUALIFIER_free);
  wipe_free(p);
}

// The policy identifier is required, the qualifiers are not. A present qualifier list must convert
// completely, as parse_list gives up at its first bad element.
CADB_POLICY_INFO* CADB_POLICY_INFO_parse(const POLICYINFO* p) {
  if (p == nullptr) return nullptr;
  CADB_POLICY_INFO* out = CADB_POLICY_INFO_new();
  bool ok = out != nullptr && (out->policy = ASN1_OBJECT_parse(p->policyid)) != nullptr;
  if (ok && p->qualifiers != nullptr) ok = (out->qualifiers = CADB_POLICY_QUALIFIERS_parse(p->qualifiers)) != nullptr;
  if (!ok) {
    CADB_POLICY_INFO_free(out);
    fail(CADB_F_CADB_POLICY_INFO_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_POLICY_INFO_PARSE);
    return nullptr;
  }
  return out;
}

CADB_POLICY_INFOS* CADB_CERT_POLICIES_parse(const Stack<POLICYINFO>* ps) {
  return parse_list<CADB_POLICY_INFO, POLICYINFO>(ps, CADB_POLICY_INFO_parse, CADB_POLICY_INFO_free,
                                                  CADB_F_CADB_POLICY_INFO_PARSE);
}

void CADB_CERT_POLICIES_free(CADB_POLICY_INFOS* ps) { stack_pop_free(ps, CADB_POLICY_INFO_free); }

CADB_POLICY_MAPPING* CADB_POLICY_MAPPING_new() { return zeroed<CADB_POLICY_MAPPING>(CADB_F_CADB_POLICY_MAPPING_NEW); }

void CADB_POLICY_MAPPING_free(CADB_POLICY_MAPPING* m) {
  if (m == nullptr) return;
  CADB_OID_free(m->issuerDomainPolicy);
  CADB_OID_free(m->subjectDomainPolicy);
  wipe_free(m);
}

// Both identifiers are required. The chain stops at the first failure, so the second stays null
// when the first did not convert.
CADB_POLICY_MAPPING* CADB_POLICY_MAPPING_parse(const POLICY_MAPPING* m) {
  if (m == nullptr) return nullptr;
  CADB_POLICY_MAPPING* out = CADB_POLICY_MAPPING_new();
  const bool ok = out != nullptr && (out->issuerDomainPolicy = ASN1_OBJECT_parse(m->issuerDomainPolicy)) != nullptr &&
                  (out->subjectDomainPolicy = ASN1_OBJECT_parse(m->subjectDomainPolicy)) != nullptr;
  if (!ok) {
    CADB_POLICY_MAPPING_free(out);
    fail(CADB_F_CADB_POLICY_MAPPING_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_POLICY_MAPPING_PARSE);
    return nullptr;
  }
  return out;
}

CADB_POLICY_MAPPINGS* CADB_POLICY_MAPPINGS_parse(const Stack<POLICY_MAPPING>* ms) {
  return parse_list<CADB_POLICY_MAPPING, POLICY_MAPPING>(ms, CADB_POLICY_MAPPING_parse, CADB_POLICY_MAPPING_free,
                                                         CADB_F_CADB_POLICY_MAPPING_PARSE);
}

CADB_POLICY_CONSTRAINTS* CADB_POLICY_CONSTRAINTS_new() {
  auto* c = zeroed<CADB_POLICY_CONSTRAINTS>(CADB_F_CADB_POLICY_CONSTRAINTS_NEW);
  // 0 is a meaningful count for both fields, so absence is marked by -1 instead of the zero from
  // calloc.
  if (c != nullptr) c->requireExplicitPolicy = c->inhibitPolicyMapping = -1;
  return c;
}

void CADB_POLICY_CONSTRAINTS_free(CADB_POLICY_CONSTRAINTS* c) {
  if (c != nullptr) wipe_free(c);
}

CADB_POLICY_CONSTRAINTS* CADB_POLICY_CONSTRAINTS_parse(const POLICY_CONSTRAINTS* c) {
  if (c == nullptr) return nullptr;
  CADB_POLICY_CONSTRAINTS* out = CADB_POLICY_CONSTRAINTS_new();
  if (out == nullptr) {
    fail(CADB_F_CADB_POLICY_CONSTRAINTS_PARSE, ERR_R_MALLOC_FAILURE, CADB_F_CADB_POLICY_CONSTRAINTS_PARSE);
    return nullptr;
  }
  if (c->requireExplicitPolicy != nullptr) out->requireExplicitPolicy = ::ASN1_INTEGER_get(c->requireExplicitPolicy);
  if (c->inhibitPolicyMapping != nullptr) out->inhibitPolicyMapping = ::ASN1_INTEGER_get(c->inhibitPolicyMapping);
  return out;
}

// An unknown purpose stays in the list with nid 0 and its dotted text, so it doesn't fail the
// conversion.
CADB_OIDS* CADB_EXT_KEY_USAGE_parse(const Stack<ASN1_OBJECT>* eku) {
  return parse_list<CADB_OID, ASN1_OBJECT>(eku, ASN1_OBJECT_parse, CADB_OID_free, CADB_F_CADB_EXT_KEY_USAGE_PARSE);
}

// Links the attributes through next in their original order. One attribute that does not convert
// releases the nodes so far and fails the call.
ATTRIBUTE* CADB_ATTRIBUTES_parse(const Stack<X509_ATTRIBUTE>* attrs) {
  if (attrs == nullptr) return nullptr;
  ATTRIBUTE* head = nullptr;
  ATTRIBUTE* tail = nullptr;
  for (int i = 0, n = stack_num(attrs); i < n; ++i) {
    ATTRIBUTE* a = X509_ATTRIBUTE_parse(stack_value(attrs, i));
    if (a == nullptr) {
      ATTRIBUTE_free(head);
      fail(CADB_F_CADB_CERT_POLICIES_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_ATTRIBUTES_PARSE);
      return nullptr;
    }
    // tail is the last node, which saves a walk to the end for each addition. X509_ATTRIBUTE_parse
    // returns a single node, so a is also the new tail.
    if (tail == nullptr) head = a;
    else tail->next = a;
    tail = a;
  }
  // An empty stack leaves head null, which callers read as failure, so an error is queued to go
  // with it. The stack-based lists differ: they return an empty list.
  if (head == nullptr) fail(CADB_F_CADB_CERT_POLICIES_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_ATTRIBUTES_PARSE);
  return head;
}

// ---- Signing tools ----

CADB_ISSUER_SIGN_TOOL* CADB_ISSUER_SIGN_TOOL_new() {
  return zeroed<CADB_ISSUER_SIGN_TOOL>(CADB_F_CADB_ISSUER_SIGN_TOOL_NEW);
}

void CADB_ISSUER_SIGN_TOOL_free(CADB_ISSUER_SIGN_TOOL* t) {
  if (t == nullptr) return;
  ATTRIBUTE_free(t->signTool);
  ATTRIBUTE_free(t->cATool);
  ATTRIBUTE_free(t->signToolCert);
  ATTRIBUTE_free(t->cAToolCert);
  wipe_free(t);
}

// The four strings are all required. ASN1_STRING_parse returns null for a null string, so a
// missing one fails the record, while an empty one passes with empty text.
CADB_ISSUER_SIGN_TOOL* CADB_ISSUER_SIGN_TOOL_parse(const ISSUER_SIGN_TOOL* t) {
  if (t == nullptr) return nullptr;
  CADB_ISSUER_SIGN_TOOL* out = CADB_ISSUER_SIGN_TOOL_new();
  const bool ok = out != nullptr && (out->signTool = ASN1_STRING_parse(t->signTool)) != nullptr &&
                  (out->cATool = ASN1_STRING_parse(t->cATool)) != nullptr &&
                  (out->signToolCert = ASN1_STRING_parse(t->signToolCert)) != nullptr &&
                  (out->cAToolCert = ASN1_STRING_parse(t->cAToolCert)) != nullptr;
  if (!ok) {
    CADB_ISSUER_SIGN_TOOL_free(out);
    fail(CADB_F_CADB_ISSUER_SIGN_TOOL_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_ISSUER_SIGN_TOOL_PARSE);
    return nullptr;
  }
  return out;
}

// ---- Key usage period, constraints, access, distribution points, biometrics ----

CADB_PKEY_USAGE_PERIOD* CADB_PKEY_USAGE_PERIOD_new() {
  return zeroed<CADB_PKEY_USAGE_PERIOD>(CADB_F_CADB_PKEY_USAGE_PERIOD_NEW);
}

// The times are flat blocks made by ASN1_TIME_parse, so they go to CADB_free and need no release
// function of their own.
void CADB_PKEY_USAGE_PERIOD_free(CADB_PKEY_USAGE_PERIOD* p) {
  if (p == nullptr) return;
  CADB_free(p->notBefore);
  CADB_free(p->notAfter);
  wipe_free(p);
}

// Either end may be absent and stays null. Both absent gives an empty record, not a failure.
CADB_PKEY_USAGE_PERIOD* CADB_PKEY_USAGE_PERIOD_parse(const PKEY_USAGE_PERIOD* p) {
  if (p == nullptr) return nullptr;
  CADB_PKEY_USAGE_PERIOD* out = CADB_PKEY_USAGE_PERIOD_new();
  bool ok = out != nullptr;
  if (ok && p->notBefore != nullptr) ok = (out->notBefore = ASN1_TIME_parse(p->notBefore)) != nullptr;
  if (ok && p->notAfter != nullptr) ok = (out->notAfter = ASN1_TIME_parse(p->notAfter)) != nullptr;
  if (!ok) {
    CADB_PKEY_USAGE_PERIOD_free(out);
    fail(CADB_F_CADB_PKEY_USAGE_PERIOD_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_PKEY_USAGE_PERIOD_PARSE);
    return nullptr;
  }
  return out;
}

CADB_GENERAL_SUBTREE* CADB_GENERAL_SUBTREE_new() { return zeroed<CADB_GENERAL_SUBTREE>(CADB_F_CADB_GENERAL_SUBTREE_NEW); }

void CADB_GENERAL_SUBTREE_free(CADB_GENERAL_SUBTREE* t) {
  if (t == nullptr) return;
  CADB_GENERAL_NAME_free(t->base);
  wipe_free(t);
}

// The base name is required. A base whose value did not convert still passes, since
// CADB_GENERAL_NAME_parse returns a record for it.
CADB_GENERAL_SUBTREE* CADB_GENERAL_SUBTREE_parse(const GENERAL_SUBTREE* t) {
  if (t == nullptr) return nullptr;
  CADB_GENERAL_SUBTREE* out = CADB_GENERAL_SUBTREE_new();
  const bool ok = out != nullptr && (out->base = CADB_GENERAL_NAME_parse(t->base)) != nullptr;
  if (!ok) {
    CADB_GENERAL_SUBTREE_free(out);
    fail(CADB_F_CADB_GENERAL_SUBTREE_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_GENERAL_SUBTREE_PARSE);
    return nullptr;
  }
  // An absent bound keeps the 0 of the zeroed record, so it reads the same as a bound written as
  // 0.
  if (t->minimum != nullptr) out->minimum = ::ASN1_INTEGER_get(t->minimum);
  if (t->maximum != nullptr) out->maximum = ::ASN1_INTEGER_get(t->maximum);
  return out;
}

CADB_GENERAL_SUBTREES* CADB_GENERAL_SUBTREES_parse(const Stack<GENERAL_SUBTREE>* ts) {
  return parse_list<CADB_GENERAL_SUBTREE, GENERAL_SUBTREE>(ts, CADB_GENERAL_SUBTREE_parse, CADB_GENERAL_SUBTREE_free,
                                                           CADB_F_CADB_GENERAL_SUBTREE_PARSE);
}

CADB_NAME_CONSTRAINTS* CADB_NAME_CONSTRAINTS_new() {
  return zeroed<CADB_NAME_CONSTRAINTS>(CADB_F_CADB_NAME_CONSTRAINTS_NEW);
}

void CADB_NAME_CONSTRAINTS_free(CADB_NAME_CONSTRAINTS* n) {
  if (n == nullptr) return;
  stack_pop_free(n->permitted, CADB_GENERAL_SUBTREE_free);
  stack_pop_free(n->excluded, CADB_GENERAL_SUBTREE_free);
  wipe_free(n);
}

// Either list may be absent and stays null, which differs from an empty list: that one gives an
// empty stack.
CADB_NAME_CONSTRAINTS* CADB_NAME_CONSTRAINTS_parse(const NAME_CONSTRAINTS* n) {
  if (n == nullptr) return nullptr;
  CADB_NAME_CONSTRAINTS* out = CADB_NAME_CONSTRAINTS_new();
  bool ok = out != nullptr;
  if (ok && n->permittedSubtrees != nullptr) ok = (out->permitted = CADB_GENERAL_SUBTREES_parse(n->permittedSubtrees)) != nullptr;
  if (ok && n->excludedSubtrees != nullptr) ok = (out->excluded = CADB_GENERAL_SUBTREES_parse(n->excludedSubtrees)) != nullptr;
  if (!ok) {
    CADB_NAME_CONSTRAINTS_free(out);
    fail(CADB_F_CADB_NAME_CONSTRAINTS_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_NAME_CONSTRAINTS_PARSE);
    return nullptr;
  }
  return out;
}

CADB_ACCESS_DESCRIPTION* CADB_ACCESS_DESCRIPTION_new() {
  return zeroed<CADB_ACCESS_DESCRIPTION>(CADB_F_CADB_ACCESS_DESCRIPTION_NEW);
}

void CADB_ACCESS_DESCRIPTION_free(CADB_ACCESS_DESCRIPTION* a) {
  if (a == nullptr) return;
  CADB_OID_free(a->method);
  CADB_GENERAL_NAME_free(a->location);
  wipe_free(a);
}

// Method and location are both required, but a location of a type without a converter still
// passes, with its type set and its value empty.
CADB_ACCESS_DESCRIPTION* CADB_ACCESS_DESCRIPTION_parse(const ACCESS_DESCRIPTION* a) {
  if (a == nullptr) return nullptr;
  CADB_ACCESS_DESCRIPTION* out = CADB_ACCESS_DESCRIPTION_new();
  const bool ok = out != nullptr && (out->method = ASN1_OBJECT_parse(a->method)) != nullptr &&
                  (out->location = CADB_GENERAL_NAME_parse(a->location)) != nullptr;
  if (!ok) {
    CADB_ACCESS_DESCRIPTION_free(out);
    fail(CADB_F_CADB_ACCESS_DESCRIPTION_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_ACCESS_DESCRIPTION_PARSE);
    return nullptr;
  }
  return out;
}

CADB_ACCESS_DESCRIPTIONS* CADB_ACCESS_DESCRIPTIONS_parse(const Stack<ACCESS_DESCRIPTION>* as) {
  return parse_list<CADB_ACCESS_DESCRIPTION, ACCESS_DESCRIPTION>(as, CADB_ACCESS_DESCRIPTION_parse,
                                                                 CADB_ACCESS_DESCRIPTION_free,
                                                                 CADB_F_CADB_ACCESS_DESCRIPTION_PARSE);
}

CADB_DIST_POINT_NAME* CADB_DIST_POINT_NAME_new() {
  auto* n = zeroed<CADB_DIST_POINT_NAME>(CADB_F_CADB_DIST_POINT_NAME_NEW);
  // kind 0 means a full name, so the zero from calloc would already claim one. -1 says that no
  // member is live and keeps the free function off the union.
  if (n != nullptr) n->kind = -1;
  return n;
}

void CADB_DIST_POINT_NAME_free(CADB_DIST_POINT_NAME* n) {
  if (n == nullptr) return;
  if (n->kind == 0) CADB_GENERAL_NAMES_free(n->value.fullname);
  else if (n->kind == 1) ATTRIBUTE_free(n->value.relativename);
  wipe_free(n);
}

// The full name wins when both forms are set. With neither, or without memory for the record, the
// last branch fails the call, so a returned record has kind 0 or 1.
CADB_DIST_POINT_NAME* CADB_DIST_POINT_NAME_parse(const DIST_POINT_NAME* n) {
  if (n == nullptr) return nullptr;
  CADB_DIST_POINT_NAME* out = CADB_DIST_POINT_NAME_new();
  bool ok = out != nullptr;
  if (ok && n->fullname != nullptr) {
    // kind goes in before the value, so that a failed conversion is released through the matching
    // member.
    out->kind = 0;
    ok = (out->value.fullname = CADB_GENERAL_NAMES_parse(n->fullname)) != nullptr;
  } else if (ok && n->relativename != nullptr) {
    out->kind = 1;
    ok = (out->value.relativename = X509_NAME_split(n->relativename)) != nullptr;
  } else {
    ok = false;
  }
  if (!ok) {
    CADB_DIST_POINT_NAME_free(out);
    fail(CADB_F_CADB_DIST_POINT_NAME_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_DIST_POINT_NAME_PARSE);
    return nullptr;
  }
  return out;
}

CADB_CRL_DIST_POINT* CADB_CRL_DIST_POINT_new() { return zeroed<CADB_CRL_DIST_POINT>(CADB_F_CADB_CRL_DIST_POINT_NEW); }

void CADB_CRL_DIST_POINT_free(CADB_CRL_DIST_POINT* d) {
  if (d == nullptr) return;
  CADB_DIST_POINT_NAME_free(d->name);
  CADB_GENERAL_NAMES_free(d->crlIssuer);
  wipe_free(d);
}

// The three fields are optional, so a point with none of them gives an empty record. The reasons
// are kept as one word of bits, where absent reads as 0.
CADB_CRL_DIST_POINT* CADB_CRL_DIST_POINT_parse(const DIST_POINT* d) {
  if (d == nullptr) return nullptr;
  CADB_CRL_DIST_POINT* out = CADB_CRL_DIST_POINT_new();
  bool ok = out != nullptr;
  if (ok && d->distpoint != nullptr) ok = (out->name = CADB_DIST_POINT_NAME_parse(d->distpoint)) != nullptr;
  if (ok && d->reasons != nullptr) out->reasons = static_cast<long>(ASN1_BIT_STRING_get_word(d->reasons));
  if (ok && d->CRLissuer != nullptr) ok = (out->crlIssuer = CADB_GENERAL_NAMES_parse(d->CRLissuer)) != nullptr;
  if (!ok) {
    CADB_CRL_DIST_POINT_free(out);
    fail(CADB_F_CADB_CRL_DIST_POINT_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_CRL_DIST_POINT_PARSE);
    return nullptr;
  }
  return out;
}

CADB_CRL_DIST_POINTS* CADB_CRL_DIST_POINTS_parse(const Stack<DIST_POINT>* ds) {
  return parse_list<CADB_CRL_DIST_POINT, DIST_POINT>(ds, CADB_CRL_DIST_POINT_parse, CADB_CRL_DIST_POINT_free,
                                                     CADB_F_CADB_CRL_DIST_POINT_PARSE);
}

CADB_ISSUING_DIST_POINT* CADB_ISSUING_DIST_POINT_new() {
  return zeroed<CADB_ISSUING_DIST_POINT>(CADB_F_CADB_ISSUING_DIST_POINT_NEW);
}

// The flags and the reasons are plain numbers, so the name is the one child to release.
void CADB_ISSUING_DIST_POINT_free(CADB_ISSUING_DIST_POINT* i) {
  if (i == nullptr) return;
  CADB_DIST_POINT_NAME_free(i->name);
  wipe_free(i);
}

CADB_ISSUING_DIST_POINT* CADB_ISSUING_DIST_POINT_parse(const ISSUING_DIST_POINT* i) {
  if (i == nullptr) return nullptr;
  CADB_ISSUING_DIST_POINT* out = CADB_ISSUING_DIST_POINT_new();
  bool ok = out != nullptr;
  if (ok && i->distpoint != nullptr) ok = (out->name = CADB_DIST_POINT_NAME_parse(i->distpoint)) != nullptr;
  if (ok) {
    out->onlyContainsUserCerts = i->onlyuser;
    out->onlyContainsCACerts = i->onlyCA;
    out->indirectCRL = i->indirectCRL;
    out->onlyContainsAttributeCerts = i->onlyattr;
    if (i->onlysomereasons != nullptr) {
      out->onlySomeReasons = static_cast<long>(ASN1_BIT_STRING_get_word(i->onlysomereasons));
      // 0 stands for absent reasons in the record. A present bit string without a set bit would
      // look the same, so it is refused.
      ok = out->onlySomeReasons != 0;
    }
  }
  if (!ok) {
    CADB_ISSUING_DIST_POINT_free(out);
    fail(CADB_F_CADB_ISSUING_DIST_POINT_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_ISSUING_DIST_POINT_PARSE);
    return nullptr;
  }
  return out;
}

CADB_BIOMETRIC_DATA* CADB_BIOMETRIC_DATA_new() { return zeroed<CADB_BIOMETRIC_DATA>(CADB_F_CADB_BIOMETRIC_DATA_NEW); }

void CADB_BIOMETRIC_DATA_free(CADB_BIOMETRIC_DATA* b) {
  if (b == nullptr) return;
  CADB_OID_free(b->type);
  BUFFER_free(b->hash);
  BUFFER_free(b->uri);
  wipe_free(b);
}

// The type comes in two forms: kind 0 stores a number in predefined and leaves type null, kind 1
// stores an identifier in type. Another kind fails, as does a failed allocation, through the same
// last branch.
CADB_BIOMETRIC_DATA* CADB_BIOMETRIC_DATA_parse(const BIOMETRIC_DATA* b) {
  if (b == nullptr) return nullptr;
  CADB_BIOMETRIC_DATA* out = CADB_BIOMETRIC_DATA_new();
  bool ok = out != nullptr;
  if (ok && b->kind == 0) out->predefined = static_cast<int>(::ASN1_INTEGER_get(b->type.predefined));
  else if (ok && b->kind == 1) ok = (out->type = ASN1_OBJECT_parse(b->type.oid)) != nullptr;
  else ok = false;
  if (ok) {
    out->hash_nid = b->hashAlgorithm != nullptr && b->hashAlgorithm->algorithm != nullptr
                        ? OBJ_obj2nid(b->hashAlgorithm->algorithm) : 0;
    // The hash can't be used without its algorithm, so an absent or unknown algorithm fails the
    // record, as does a missing hash.
    ok = out->hash_nid != 0 && (out->hash = OCTET_STRING_parse(b->biometricDataHash)) != nullptr;
  }
  // The address is copied as raw bytes and not passed through ASN1_STRING_parse, which is why uri
  // is a BUFFER and not an ATTRIBUTE.
  if (ok && b->sourceDataUri != nullptr) ok = (out->uri = OCTET_STRING_parse(b->sourceDataUri)) != nullptr;
  if (!ok) {
    CADB_BIOMETRIC_DATA_free(out);
    fail(CADB_F_CADB_BIOMETRIC_DATA_PARSE, ERR_R_INTERNAL_ERROR, CADB_F_CADB_BIOMETRIC_DATA_PARSE);
    return nullptr;
  }
  return out;
}

CADB_BIOMETRIC_INFO* CADB_BIOMETRIC_INFO_parse(const Stack<BIOMETRIC_DATA>* bs) {
  return parse_list<CADB_BIOMETRIC_DATA, BIOMETRIC_DATA>(bs, CADB_BIOMETRIC_DATA_parse, CADB_BIOMETRIC_DATA_free,
                                                         CADB_F_CADB_BIOMETRIC_INFO_PARSE);
}

// ---- otherName and policy classes ----

CADB_OTHER_NAME* CADB_OTHER_NAME_new() { return zeroed<CADB_OTHER_NAME>(CADB_F_CADB_OTHER_NAME_NEW); }

void CADB_OTHER_NAME_free(CADB_OTHER_NAME* o) {
  if (o == nullptr) return;
  CADB_OID_free(o->type);
  BUFFER_free(o->value);
  BUFFER_free(o->der);
  wipe_free(o);
}

CADB_OTHER_NAME* CADB_OTHER_NAME_parse(const void* other) { return other == nullptr ? nullptr : CADB_OTHER_NAME_new(); }

// Returns the class digit 1 to 6 after the prefix, or 0 for another text or null:
// 1.2.643.100.113.3 gives 3, while 1.2.643.100.113.7 gives 0.
int CADB_CERTIFICATE_POLICIES_oid2class(const char* dotted) {
  static constexpr char kPrefix[] = "1.2.643.100.113.";
  if (dotted == nullptr || std::strncmp(dotted, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* rest = dotted + sizeof kPrefix - 1;
  // The digit has to be the last character, so an ending of 12 is not taken for class 1. An empty
  // rest fails the first comparison, and rest[1] is then not read.
  if (rest[0] >= '1' && rest[0] <= '6' && rest[1] == 0) return rest[0] - '0';
  return 0;
}

// ---- The view ----

namespace {

// One value for each form a view can take. NIDs with the same record type share a Kind; kWord is a
// number stored in the view itself, and kNone has no typed form.
enum class Kind { kNone, kWord, kText, kBuffer, kNames, kBasic, kTime, kPolicies, kAkid, kOids, kOid, kMappings,
                  kConstraints, kAttributes, kIssuerTool, kPeriod, kDistPoints, kNameConstraints, kAccess,
                  kIssuingDistPoint, kBiometric };

// Both building and releasing ask this function, so a NID moved to another Kind changes both
// together. A NID that isn't listed gives kNone, and its extension is kept as DER.
Kind kind_of(int nid) {
  switch (nid) {
    case 71: case 83: case 141: case 200: return Kind::kWord;
    case 72: case 73: case 74: case 75: case 76: case 77: case 78: case 343: case 421: return Kind::kText;
    case 82: case 88: case 140: return Kind::kBuffer;
    case 85: case 86: case 215: return Kind::kNames;
    case 87: return Kind::kBasic;
    case 89: return Kind::kPolicies;
    case 90: case 304: case 306: return Kind::kAkid;
    case 126: return Kind::kOids;
    case 142: return Kind::kTime;
    case 202: return Kind::kMappings;
    case 203: return Kind::kConstraints;
    case 214: return Kind::kOid;
    case 220: return Kind::kAttributes;
    case 344: return Kind::kIssuerTool;
    case 84: return Kind::kPeriod;
    case 103: case 201: return Kind::kDistPoints;
    case 204: return Kind::kNameConstraints;
    case 206: case 207: return Kind::kAccess;
    case 213: return Kind::kIssuingDistPoint;
    case 340: return Kind::kBiometric;
    default: return Kind::kNone;
  }
}

// p has no type of its own: the cast relies on nid being the one that build_typed was given. A new
// Kind needs a case in both functions, or its record would not be released.
void free_typed(int nid, void* p) {
  if (p == nullptr) return;
  switch (kind_of(nid)) {
    case Kind::kText: case Kind::kAttributes: ATTRIBUTE_free(static_cast<ATTRIBUTE*>(p)); break;
    case Kind::kBuffer: BUFFER_free(static_cast<BUFFER*>(p)); break;
    case Kind::kNames: CADB_GENERAL_NAMES_free(static_cast<CADB_GENERAL_NAMES*>(p)); break;
    case Kind::kBasic: CADB_BASIC_CONSTRAINTS_free(static_cast<CADB_BASIC_CONSTRAINTS*>(p)); break;
    case Kind::kTime: CADB_free(p); break;
    case Kind::kPolicies: CADB_CERT_POLICIES_free(static_cast<CADB_POLICY_INFOS*>(p)); break;
    case Kind::kAkid: CADB_AUTHORITY_KEYID_free(static_cast<CADB_AUTHORITY_KEYID*>(p)); break;
    case Kind::kOids: stack_pop_free(static_cast<CADB_OIDS*>(p), CADB_OID_free); break;
    case Kind::kOid: CADB_OID_free(static_cast<CADB_OID*>(p)); break;
    case Kind::kMappings: stack_pop_free(static_cast<CADB_POLICY_MAPPINGS*>(p), CADB_POLICY_MAPPING_free); break;
    case Kind::kConstraints: CADB_POLICY_CONSTRAINTS_free(static_cast<CADB_POLICY_CONSTRAINTS*>(p)); break;
    case Kind::kIssuerTool: CADB_ISSUER_SIGN_TOOL_free(static_cast<CADB_ISSUER_SIGN_TOOL*>(p)); break;
    case Kind::kPeriod: CADB_PKEY_USAGE_PERIOD_free(static_cast<CADB_PKEY_USAGE_PERIOD*>(p)); break;
    case Kind::kDistPoints: stack_pop_free(static_cast<CADB_CRL_DIST_POINTS*>(p), CADB_CRL_DIST_POINT_free); break;
    case Kind::kNameConstraints: CADB_NAME_CONSTRAINTS_free(static_cast<CADB_NAME_CONSTRAINTS*>(p)); break;
    case Kind::kAccess: stack_pop_free(static_cast<CADB_ACCESS_DESCRIPTIONS*>(p), CADB_ACCESS_DESCRIPTION_free); break;
    case Kind::kIssuingDistPoint: CADB_ISSUING_DIST_POINT_free(static_cast<CADB_ISSUING_DIST_POINT*>(p)); break;
    case Kind::kBiometric: stack_pop_free(static_cast<CADB_BIOMETRIC_INFO*>(p), CADB_BIOMETRIC_DATA_free); break;
    // A word lives in the view and kNone has no record, so there is nothing to release.
    case Kind::kWord: case Kind::kNone: break;
  }
}

// The decoded value arrives untyped, and the nid alone decides the cast, so v must be the
// structure that belongs to that extension. Null means failure to the caller.
void* build_typed(int nid, void* v) {
  switch (kind_of(nid)) {
    case Kind::kText: return ASN1_STRING_parse(static_cast<::ASN1_STRING*>(v));
    // This Kind copies raw bytes, and the integer and octet string converters do that in the same
    // way, so one call serves the whole group.
    case Kind::kBuffer: return ASN1_INTEGER_parse(static_cast<::ASN1_STRING*>(v));
    case Kind::kNames: return CADB_GENERAL_NAMES_parse(static_cast<GENERAL_NAMES*>(v));
    case Kind::kBasic: return CADB_BASIC_CONSTRAINTS_parse(static_cast<BASIC_CONSTRAINTS*>(v));
    case Kind::kTime: return ASN1_TIME_parse(static_cast<::ASN1_STRING*>(v));
    case Kind::kPolicies: return CADB_CERT_POLICIES_parse(static_cast<CERTIFICATEPOLICIES*>(v));
    case Kind::kAkid: return CADB_AUTHORITY_KEYID_parse(static_cast<AUTHORITY_KEYID*>(v));
    case Kind::kOids: return CADB_EXT_KEY_USAGE_parse(static_cast<EXTENDED_KEY_USAGE*>(v));
    case Kind::kOid: return ASN1_OBJECT_parse(static_cast<ASN1_OBJECT*>(v));
    case Kind::kMappings: return CADB_POLICY_MAPPINGS_parse(static_cast<POLICY_MAPPINGS*>(v));
    case Kind::kConstraints: return CADB_POLICY_CONSTRAINTS_parse(static_cast<POLICY_CONSTRAINTS*>(v));
    case Kind::kAttributes: return CADB_ATTRIBUTES_parse(static_cast<Stack<X509_ATTRIBUTE>*>(v));
    case Kind::kIssuerTool: return CADB_ISSUER_SIGN_TOOL_parse(static_cast<ISSUER_SIGN_TOOL*>(v));
    case Kind::kPeriod: return CADB_PKEY_USAGE_PERIOD_parse(static_cast<PKEY_USAGE_PERIOD*>(v));
    case Kind::kDistPoints: return CADB_CRL_DIST_POINTS_parse(static_cast<CRL_DIST_POINTS*>(v));
    case Kind::kNameConstraints: return CADB_NAME_CONSTRAINTS_parse(static_cast<NAME_CONSTRAINTS*>(v));
    case Kind::kAccess: return CADB_ACCESS_DESCRIPTIONS_parse(static_cast<INFO_ACCESS*>(v));
    case Kind::kIssuingDistPoint: return CADB_ISSUING_DIST_POINT_parse(static_cast<ISSUING_DIST_POINT*>(v));
    case Kind::kBiometric: return CADB_BIOMETRIC_INFO_parse(static_cast<BIOMETRIC_INFO*>(v));
    case Kind::kWord: case Kind::kNone: break;
  }
  return nullptr;
}

// Called for kWord NIDs: two are bit strings, one is an enumerated value, and the one left, 200,
// falls to the integer default. A negative number wraps in the unsigned result: -1 becomes 2^64 -
// 1.
uint64_t word_of(int nid, void* v) {
  const auto* s = static_cast<::ASN1_STRING*>(v);
  switch (nid) {
    case 71: case 83: return ASN1_BIT_STRING_get_word(s);
    case 141: return static_cast<uint64_t>(::ASN1_ENUMERATED_get(s));
    default: return static_cast<uint64_t>(::ASN1_INTEGER_get(s));
  }
}

}  // namespace

namespace {

// Every view record has room for its object's dotted text beside it, so that
// a view keeps that BUFFER record, and a text that fits, in its own block.
struct ViewBlock {
  // Has to stay the first member: block_of turns a view pointer into a block pointer without an
  // offset.
  CADB_V3EXT v;
  BUFFER oid;
  // Holds up to 47 characters and the terminating zero; longer texts go to a separate BUFFER.
  char text[48];
};

// Valid just for views made by CADB_V3EXT_new. A CADB_V3EXT allocated alone has no oid or text
// behind it, and reading them would leave its memory.
ViewBlock* block_of(CADB_V3EXT* v) { return reinterpret_cast<ViewBlock*>(v); }

// The view's copy of the dotted text, as BUFFER_fill(text, -1) makes it.
BUFFER* oid_copy(CADB_V3EXT* v, const char* text) {
  ViewBlock* b = block_of(v);
  const size_t n = std::strlen(text);
  // The text fits when its zero fits too: 47 characters use all 48 bytes, 48 characters take the
  // heap path. The 17 characters of 1.2.643.100.113.1 stay in the block.
  if (n >= sizeof b->text) return BUFFER_fill(text, -1);
  std::memcpy(b->text, text, n + 1);
  b->oid.data = reinterpret_cast<unsigned char*>(b->text);
  b->oid.length = static_cast<int>(n);
  // Points into the view's own block, so it must not be passed to BUFFER_free and is valid as long
  // as the view.
  return &b->oid;
}

}  // namespace

// Allocates the whole block and hands out its first member, so the result has to be released with
// CADB_V3EXT_free and not as a bare view.
CADB_V3EXT* CADB_V3EXT_new() {
  ViewBlock* b = zeroed<ViewBlock>(CADB_F_CADB_V3EXT_NEW);
  return b != nullptr ? &b->v : nullptr;
}

void CADB_V3EXT_free(CADB_V3EXT* v) {
  if (v == nullptr) return;
  // value is a union: for a word its bits are a number, and freeing them as a pointer would
  // corrupt the heap. parsed is set after a successful build, so a view that failed halfway is
  // skipped here.
  if (v->parsed && kind_of(v->nid) != Kind::kWord) free_typed(v->nid, v->value.ptr);
  ViewBlock* b = block_of(v);
  if (v->oid != &b->oid) BUFFER_free(v->oid);  // the block's own text is wiped with it
  BUFFER_free(v->der);
  // Releases b, not v, so that the wipe also covers the embedded record and text.
  wipe_free(b);
}

// A view ends in one of two states: parsed, with a typed value, or unknown, with a copy of the DER
// if there is one. A known extension whose value does not convert fails the call; it doesn't fall
// back to unknown.
CADB_V3EXT* CADB_V3EXT_parse(const V3EXT* ext) {
  if (ext == nullptr) {
    VORNA_ERR(kLib, CADB_F_CADB_V3EXT_PARSE, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  CADB_V3EXT* v = CADB_V3EXT_new();
  if (v == nullptr) {
    VORNA_ERR(kLib, CADB_F_CADB_V3EXT_PARSE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  v->critical = ext->critical;
  v->nid = ext->nid;
  bool ok = true;
  if (ext->oid != nullptr) ok = (v->oid = oid_copy(v, ext->oid)) != nullptr;
  // Raw needs both the flag and nid 0; the flag on an extension with a real NID does not stop the
  // typed conversion.
  const bool raw = (ext->flags & V3EXT_FLAG_RAW) != 0 && ext->nid == 0;
  const Kind kind = kind_of(ext->nid);
  if (ok && ext->value != nullptr && !raw && kind != Kind::kNone) {
    if (kind == Kind::kWord) {
      // A word can't signal failure, so ok is left alone and 0 counts as a value.
      v->value.word = word_of(ext->nid, ext->value);
    } else {
      v->value.ptr = build_typed(ext->nid, ext->value);
      ok = v->value.ptr != nullptr;
    }
    if (ok) v->parsed = 1;
  } else if (ok) {
    // Reached without a decoded value, for a raw extension or for a NID without a Kind. A missing
    // DER is accepted and leaves der null.
    v->unknown = 1;
    if (ext->der != nullptr) ok = (v->der = BUFFER_fill(ext->der->data, ext->der->length)) != nullptr;
  }
  if (!ok) {
    CADB_V3EXT_free(v);
    VORNA_ERR(kLib, CADB_F_CADB_V3EXT_PARSE, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  return v;
}

void CADB_V3EXT_free_extensions(CADB_V3EXTS* views) { stack_pop_free(views, CADB_V3EXT_free); }

// Gives one view per extension in the same order, so indexes match between the two lists. A null
// list returns null without an error, an empty one an empty stack, and one failed view drops them
// all.
CADB_V3EXTS* CADB_V3EXT_parse_extensions(const V3EXTS* list) {
  if (list == nullptr) return nullptr;
  CADB_V3EXTS* out = stack_new<CADB_V3EXT>();
  const int n = stack_num(list);
  // Room for all views is reserved up front, so the pushes in the loop have no failure to handle
  // and a finished view can't be left without an owner. An empty list skips the reservation.
  bool ok = out != nullptr && (n == 0 || stack_reserve(out, n));
  for (int i = 0; ok && i < n; ++i) {
    CADB_V3EXT* v = CADB_V3EXT_parse(stack_value(list, i));
    if (v == nullptr) {
      ok = false;
    } else {
      stack_push_reserved(out, v);
    }
  }
  if (!ok) {
    CADB_V3EXT_free_extensions(out);
    fail(CADB_F_CADB_V3EXT_PARSE_EXTENSIONS, ERR_R_INTERNAL_ERROR, CADB_F_CADB_V3EXT_PARSE_EXTENSIONS);
    return nullptr;
  }
  return out;
}

// Returns the first match, so of two views with the same nid the later one is not found. Unknown
// identifiers share nid 0, so a search for 0 finds just the first of them.
int CADB_V3EXT_index_by_nid(const CADB_V3EXTS* views, int nid) {
  for (int i = 0, n = stack_num(views); i < n; ++i) {
    const CADB_V3EXT* v = stack_value(views, i);
    if (v != nullptr && v->nid == nid) return i;
  }
  return -1;
}

// The view still belongs to the list: the caller must not free it, and it is gone after
// CADB_V3EXT_free_extensions.
CADB_V3EXT* CADB_V3EXT_ext_by_nid(const CADB_V3EXTS* views, int nid) {
  const int i = CADB_V3EXT_index_by_nid(views, nid);
  return i < 0 ? nullptr : stack_value(views, i);
}

}  // namespace vorna
