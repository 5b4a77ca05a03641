// certificatePolicies: the value types, their DER, the setters that build
// policies and the text printer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_cpols.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"

namespace vorna {

namespace {

// Models certificate policies as a tree: a list of policies, each with an OID and optional
// qualifiers, where a qualifier holds a CPS URI, a user notice or an untyped value. The OID of a
// qualifier decides which pointer is live, so freeing, encoding, decoding and printing all switch
// on it. Encoders count and then write through v3thunk::seq; decoders walk a D2iFrame and free a
// value on failure only if they made it. Setters build a qualifier completely before
// push_qualifier hands it to the policy. Zeroed allocation lets the free functions take half-built
// values.
template <class T>
T* zalloc(int func) {
  auto* a = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_MALLOC_FAILURE);
  return a;
}

void int_free(::ASN1_STRING* a) { ::ASN1_STRING_free(a); }

// The four string types a DisplayText may have. d2i_DISPLAYTEXT refuses other tags before it
// decodes any content.
bool is_display_tag(int tag) {
  return tag == V_ASN1_IA5STRING || tag == V_ASN1_VISIBLESTRING || tag == V_ASN1_BMPSTRING ||
         tag == V_ASN1_UTF8STRING;
}

::ASN1_STRING* d2i_ia5(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL, V_ASN1_IA5STRING);
}

// The -1 for a null string makes v3thunk::add fail, and with it the whole encoding. Callers with
// an optional string must therefore test for null first, as i2d_USERNOTICE does.
int i2d_text(::ASN1_STRING* s, unsigned char** pp) { return s == nullptr ? -1 : i2d_ASN1_STRING_typed(s, pp); }

// The setters below report this one reason whatever went wrong, so the queue does not tell a bad
// argument from a failed allocation.
void cut_err() { VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER); }

::ASN1_STRING* typed_string(int type) {
  ::ERR_set_mark();
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  ::ERR_pop_to_mark();
  // Null on failure, with libcrypto's own entries already removed; reporting is left to the
  // caller.
  return s;
}

}  // namespace

::ASN1_STRING* d2i_DISPLAYTEXT(::ASN1_STRING** a, const unsigned char** pp, long length) {
  Asn1Header h;
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  // Only the header is read here, to learn the tag. d2i_ASN1_bytes then reads the element again
  // from the start with that tag, so the resulting string has the type found in the input.
  if (start == nullptr || !asn1_read_header(start, length, &h)) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_GET_ASN1_OBJECT_CALL, start, start);
    return nullptr;
  }
  if (h.cls != V_ASN1_UNIVERSAL || !is_display_tag(h.tag)) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  return d2i_ASN1_bytes(a, pp, length, h.tag, V_ASN1_UNIVERSAL, h.tag);
}

// ---- NoticeReference ----

NOTICEREF* NOTICEREF_new() {
  NOTICEREF* a = zalloc<NOTICEREF>(ASN1_F_NOTICEREF_NEW);
  if (a == nullptr) return nullptr;
  // VisibleString is just the starting type; decoding or POLICYINFO_add_unotice replaces it.
  a->organization = typed_string(V_ASN1_VISIBLESTRING);
  a->noticenos = stack_new<::ASN1_STRING>();
  if (a->organization == nullptr || a->noticenos == nullptr) {
    // Either member may be null here, and NOTICEREF_free has to cope with a partly built value.
    NOTICEREF_free(a);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_NOTICEREF_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return a;
}

void NOTICEREF_free(NOTICEREF* a) {
  if (a == nullptr) return;
  ::ASN1_STRING_free(a->organization);
  // int_free releases each number before the list itself goes.
  stack_pop_free(a->noticenos, int_free);
  std::free(a);
}

int i2d_NOTICEREF(NOTICEREF* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (!v3thunk::add(&sum, i2d_text(a->organization, p))) return -1;
    if (a->noticenos == nullptr) {  // no list: an empty one
      // p is null in the counting pass, so the two bytes 30 00 of an empty SEQUENCE are written
      // only in the second. Both passes add 2, or seq would find different lengths and return -1.
      if (p != nullptr) {
        (*p)[0] = 0x30;
        (*p)[1] = 0;
        *p += 2;
      }
      return v3thunk::add(&sum, 2) ? sum : -1;
    }
    // Despite the function's name, the tag passed makes this a SEQUENCE, with the numbers kept in
    // list order.
    return v3thunk::add(&sum, i2d_ASN1_SET(a->noticenos, p, v3thunk::i2d_integer, V_ASN1_SEQUENCE)) ? sum : -1;
  });
}

NOTICEREF* d2i_NOTICEREF(NOTICEREF** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_NOTICEREF, pp, length);
  if (!f.open()) return nullptr;
  NOTICEREF* ret = a != nullptr && *a != nullptr ? *a : NOTICEREF_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.more() || f.fail(ASN1_R_MISSING_ASN1_EOS);
  // The tag of the next element decides how the organization is read: IA5String directly, the
  // other display types through the header check in d2i_DISPLAYTEXT.
  if (ok) ok = f.next_is(V_ASN1_IA5STRING, V_ASN1_UNIVERSAL) ? f.member(d2i_ia5, &ret->organization)
                                                             : f.member(d2i_DISPLAYTEXT, &ret->organization);
  if (ok) {
    auto nos = [](Stack<::ASN1_STRING>** s, const unsigned char** q, long n) {
      return d2i_ASN1_SET(s, q, n, v3thunk::d2i_integer, int_free, V_ASN1_SEQUENCE);
    };
    // q is a copy of the frame's position. The frame moves past the list only when the whole list
    // was decoded.
    const unsigned char* q = f.pos();
    ok = f.more() && nos(&ret->noticenos, &q, f.left()) != nullptr ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
  }
  if (!ok || !f.close()) {
    // The caller's own value is never freed here, even though some of its members may already have
    // been replaced.
    if (a == nullptr || *a != ret) NOTICEREF_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

// ---- UserNotice ----

USERNOTICE* USERNOTICE_new() { return zalloc<USERNOTICE>(ASN1_F_USERNOTICE_NEW); }

void USERNOTICE_free(USERNOTICE* a) {
  if (a == nullptr) return;
  // Both members are optional and may be null.
  NOTICEREF_free(a->noticeref);
  ::ASN1_STRING_free(a->exptext);
  std::free(a);
}

int i2d_USERNOTICE(USERNOTICE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // With neither member present the sum is 0 and the result is the two bytes 30 00, which is valid
  // since both are optional.
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (a->noticeref != nullptr && !v3thunk::add(&sum, i2d_NOTICEREF(a->noticeref, p))) return -1;
    if (a->exptext != nullptr && !v3thunk::add(&sum, i2d_text(a->exptext, p))) return -1;
    return sum;
  });
}

USERNOTICE* d2i_USERNOTICE(USERNOTICE** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_USERNOTICE, pp, length);
  if (!f.open()) return nullptr;
  USERNOTICE* ret = a != nullptr && *a != nullptr ? *a : USERNOTICE_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  NOTICEREF_free(ret->noticeref);  // a reused value keeps nothing of its old content
  ret->noticeref = nullptr;
  ::ASN1_STRING_free(ret->exptext);
  ret->exptext = nullptr;
  bool ok = true;
  // 0xDF masks out the constructed bit 0x20, so 0x30 becomes 0x10, the SEQUENCE tag number. A text
  // tag such as 0x0C does not match and is left for the explicit text on the next line.
  if (f.more() && (f.pos()[0] & 0xDF) == V_ASN1_SEQUENCE) ok = f.member(d2i_NOTICEREF, &ret->noticeref);
  if (ok && f.more()) ok = f.member(d2i_DISPLAYTEXT, &ret->exptext);
  if (!ok || !f.close()) {
    if (a == nullptr || *a != ret) USERNOTICE_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

// ---- PolicyQualifierInfo ----

POLICYQUALINFO* POLICYQUALINFO_new() { return zalloc<POLICYQUALINFO>(ASN1_F_POLICYQUALINFO_NEW); }

namespace {

// Frees the qualifier value under the type its OID selects; an unknown or absent OID means an
// ASN1_TYPE. It must run while pqualid still names the old kind, so callers use it before they
// free or replace the OID.
void qual_value_free(POLICYQUALINFO* a) {
  switch (OBJ_obj2nid(a->pqualid)) {
    case NID_id_qt_cps: ::ASN1_STRING_free(a->d.cpsuri); break;
    case NID_id_qt_unotice: USERNOTICE_free(a->d.usernotice); break;
    default: ASN1_TYPE_free(a->d.other); break;
  }
  // The value pointers share storage, so clearing one clears whichever was live and a second call
  // frees nothing.
  a->d.other = nullptr;
}

}  // namespace

void POLICYQUALINFO_free(POLICYQUALINFO* a) {
  if (a == nullptr) return;
  // The value goes first, because its type is found through pqualid.
  qual_value_free(a);
  ASN1_OBJECT_free(a->pqualid);
  std::free(a);
}

int i2d_POLICYQUALINFO(POLICYQUALINFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    // An absent OID fails the encoding, as does an absent value below; a qualifier needs both.
    if (!v3thunk::add(&sum, a->pqualid != nullptr ? i2d_ASN1_OBJECT(a->pqualid, p) : -1)) return -1;
    int n;
    switch (OBJ_obj2nid(a->pqualid)) {
      case NID_id_qt_cps:
        n = a->d.cpsuri != nullptr ? i2d_ASN1_bytes(a->d.cpsuri, p, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL) : -1;
        break;
      case NID_id_qt_unotice: n = a->d.usernotice != nullptr ? i2d_USERNOTICE(a->d.usernotice, p) : -1; break;
      // An unknown qualifier is kept as the ASN1_TYPE it was read into and is written again from
      // that, so it is not lost.
      default: n = a->d.other != nullptr ? i2d_ASN1_TYPE(a->d.other, p) : -1; break;
    }
    return v3thunk::add(&sum, n) ? sum : -1;
  });
}

POLICYQUALINFO* d2i_POLICYQUALINFO(POLICYQUALINFO** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_POLICYQUALINFO, pp, length);
  if (!f.open()) return nullptr;
  POLICYQUALINFO* ret = a != nullptr && *a != nullptr ? *a : POLICYQUALINFO_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The old value is released before the OID is overwritten. Done later, the new OID would choose
  // the wrong free function for it.
  qual_value_free(ret);
  bool ok = f.member(d2i_ASN1_OBJECT, &ret->pqualid);
  if (ok) {
    // The OID just read settles the type of the element that follows, so the order of these two
    // steps is fixed.
    switch (OBJ_obj2nid(ret->pqualid)) {
      case NID_id_qt_cps: ok = f.member(d2i_ia5, &ret->d.cpsuri); break;
      case NID_id_qt_unotice: ok = f.member(d2i_USERNOTICE, &ret->d.usernotice); break;
      default: ok = f.member(vorna::d2i_ASN1_TYPE, &ret->d.other); break;
    }
  }
  if (!ok || !f.close()) {
    if (a == nullptr || *a != ret) POLICYQUALINFO_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

// ---- PolicyInformation ----

POLICYINFO* POLICYINFO_new() { return zalloc<POLICYINFO>(ASN1_F_POLICYINFO_NEW); }

void POLICYINFO_free(POLICYINFO* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->policyid);
  // Releases each qualifier along with the list.
  stack_pop_free(a->qualifiers, POLICYQUALINFO_free);
  std::free(a);
}

int i2d_POLICYINFO(POLICYINFO* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (!v3thunk::add(&sum, a->policyid != nullptr ? i2d_ASN1_OBJECT(a->policyid, p) : -1)) return -1;
    // A null list leaves the optional field out, whereas a list that exists is written even when
    // it holds nothing. push_qualifier therefore takes care not to leave an empty one behind.
    if (a->qualifiers != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_SET(a->qualifiers, p, i2d_POLICYQUALINFO, V_ASN1_SEQUENCE)))
      return -1;
    return sum;
  });
}

POLICYINFO* d2i_POLICYINFO(POLICYINFO** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_POLICYINFO, pp, length);
  if (!f.open()) return nullptr;
  POLICYINFO* ret = a != nullptr && *a != nullptr ? *a : POLICYINFO_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  stack_pop_free(ret->qualifiers, POLICYQUALINFO_free);  // none unless read
  ret->qualifiers = nullptr;
  bool ok = f.member(d2i_ASN1_OBJECT, &ret->policyid);
  if (ok && f.more()) {
    // The lambda binds the element decoder and its free function, so that the call below has the
    // usual three decoder arguments.
    auto quals = [](POLICYQUALINFOS** s, const unsigned char** q, long n) {
      return d2i_ASN1_SET(s, q, n, d2i_POLICYQUALINFO, POLICYQUALINFO_free, V_ASN1_SEQUENCE);
    };
    const unsigned char* q = f.pos();
    ok = quals(&ret->qualifiers, &q, f.left()) != nullptr ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
  }
  if (!ok || !f.close()) {
    if (a == nullptr || *a != ret) POLICYINFO_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

CERTIFICATEPOLICIES* CERTIFICATEPOLICIES_new() { return stack_new<POLICYINFO>(); }
void CERTIFICATEPOLICIES_free(CERTIFICATEPOLICIES* a) { stack_pop_free(a, POLICYINFO_free); }

int i2d_CERTIFICATEPOLICIES(CERTIFICATEPOLICIES* a, unsigned char** pp) {
  // The list is written as a SEQUENCE of policies in the order they were pushed.
  return i2d_ASN1_SET(a, pp, i2d_POLICYINFO, V_ASN1_SEQUENCE);
}

CERTIFICATEPOLICIES* d2i_CERTIFICATEPOLICIES(CERTIFICATEPOLICIES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_POLICYINFO, POLICYINFO_free, V_ASN1_SEQUENCE);
}

// ---- Setters ----

int POLICYINFO_set_oid(POLICYINFO* pi, const char* text) {
  ASN1_OBJECT* o = pi != nullptr && text != nullptr ? v3_txt2obj(text) : nullptr;
  if (o == nullptr) {
    cut_err();
    // Text that does not convert leaves two entries in the queue, a null argument only one.
    if (pi != nullptr && text != nullptr) cut_err();
    return 0;
  }
  // The old OID is freed only once the new one exists, so a failed call leaves the policy
  // unchanged.
  ASN1_OBJECT_free(pi->policyid);
  pi->policyid = o;
  return 1;
}

namespace {

// Appends q to pi's qualifiers (made on first use); q is freed on failure.
bool push_qualifier(POLICYINFO* pi, POLICYQUALINFO* q) {
  // Remembers whether the list was created in this call, since only then may it be removed again
  // on failure.
  const bool made = pi->qualifiers == nullptr;
  if (made && (pi->qualifiers = stack_new<POLICYQUALINFO>()) == nullptr) {
    POLICYQUALINFO_free(q);
    return false;
  }
  if (!stack_push(pi->qualifiers, q)) {
    POLICYQUALINFO_free(q);
    if (made) {
      // Taking the new empty list away restores the state before the call. Otherwise the policy
      // would be encoded with an empty qualifiers field.
      stack_pop_free(pi->qualifiers, POLICYQUALINFO_free);
      pi->qualifiers = nullptr;
    }
    return false;
  }
  return true;
}

// Separators may be mixed and repeated: "1, 2 7" is read as 1, 2 and 7.
bool is_sep(char c) { return c == ' ' || c == '\t' || c == ','; }

// Decimal runs of the text appended to nos; false when a run does not convert.
bool read_numbers(const char* text, Stack<::ASN1_STRING>* nos) {
  const char* p = text;
  for (;;) {
    while (is_sep(*p)) ++p;
    // The end of the text, or a character that is neither digit nor separator, ends the reading
    // without an error. From "4, 12x9" the numbers 4 and 12 are taken.
    if (*p < '0' || *p > '9') return true;
    const char* s = p;
    while (*p >= '0' && *p <= '9') ++p;
    // The run is copied because s2i_ASN1_INTEGER needs a terminated string and the text goes on
    // after the digits.
    std::string run(s, p);
    ::ERR_set_mark();
    ::ASN1_INTEGER* n = ::s2i_ASN1_INTEGER(nullptr, run.c_str());
    ::ERR_pop_to_mark();
    // A number that was not pushed is still owned here and is freed below; those pushed earlier
    // stay in nos for its owner to release.
    if (n == nullptr || !stack_push(nos, n)) {
      ::ASN1_INTEGER_free(n);
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_NREF_NOS, X509V3_R_INVALID_NUMBER);
      return false;
    }
  }
}

::ASN1_STRING* assigned(const char* text, int len, int type) {
  ::ASN1_STRING* s = typed_string(type);
  if (s == nullptr || ASN1_STRING_assign(s, text, len, type) == 0) {
    ::ASN1_STRING_free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

// Adds a CPS qualifier holding a copy of uri. On failure the half-built qualifier is freed and pi
// keeps the qualifiers it had.
int POLICYINFO_add_cps(POLICYINFO* pi, const char* uri) {
  POLICYQUALINFO* q = pi != nullptr && uri != nullptr ? POLICYQUALINFO_new() : nullptr;
  if (q == nullptr) {
    cut_err();
    return 0;
  }
  // The OID is set before the value, so that POLICYQUALINFO_free treats the pointer as a string if
  // a later step fails.
  q->pqualid = OBJ_nid2obj(NID_id_qt_cps);
  ::ERR_set_mark();
  q->d.cpsuri = ::ASN1_STRING_type_new(V_ASN1_IA5STRING);
  const bool ok = q->d.cpsuri != nullptr && ::ASN1_STRING_set(q->d.cpsuri, uri, static_cast<int>(std::strlen(uri))) == 1;
  ::ERR_pop_to_mark();
  if (!ok) {
    POLICYQUALINFO_free(q);
    cut_err();
    return 0;
  }
  // push_qualifier has already freed q when it fails, so q must not be freed again here.
  if (!push_qualifier(pi, q)) {
    cut_err();
    return 0;
  }
  return 1;
}

// Adds a user notice qualifier. The notice reference is made only when both organization and
// numbers are given, and the explicit text only when text is given; with none of them an empty
// notice is added.
int POLICYINFO_add_unotice(POLICYINFO* pi, const char* organization, int org_type, const char* numbers,
                           const char* text, int text_type) {
  POLICYQUALINFO* q = pi != nullptr ? POLICYQUALINFO_new() : nullptr;
  USERNOTICE* un = q != nullptr ? USERNOTICE_new() : nullptr;
  bool ok = un != nullptr;
  if (ok) {
    // From here q owns un, so freeing q releases the notice and everything attached to it later.
    q->pqualid = OBJ_nid2obj(NID_id_qt_unotice);
    q->d.usernotice = un;
  }
  if (ok && organization != nullptr && numbers != nullptr) {
    NOTICEREF* nr = NOTICEREF_new();
    // Attached at once, so a failure in the organization or the numbers is cleaned up through q.
    un->noticeref = nr;
    ok = nr != nullptr;
    if (ok) {
      ::ASN1_STRING_free(nr->organization);
      // Replaces the empty VisibleString made by NOTICEREF_new, freed just above, with one of the
      // requested type. When this fails the member is null, which the cleanup accepts.
      nr->organization = assigned(organization, static_cast<int>(std::strlen(organization)), org_type);
      ok = nr->organization != nullptr && read_numbers(numbers, nr->noticenos);
    }
  }
  if (ok && text != nullptr) {
    // Text over 200 bytes is cut, not refused: a 250-byte text is stored as its first 200 bytes.
    const int len = static_cast<int>(std::min<size_t>(std::strlen(text), 200));
    if (len == 0) {
      un->exptext = typed_string(text_type);
    } else {
      un->exptext = assigned(text, len, text_type);
    }
    ok = un->exptext != nullptr;
  }
  // Once push_qualifier is called, q belongs to it whether it succeeds or not. The else branch
  // frees q only when that call was never made, which avoids a double free.
  if (ok) ok = push_qualifier(pi, q);
  else if (q != nullptr) POLICYQUALINFO_free(q);
  if (!ok) {
    cut_err();
    return 0;
  }
  return 1;
}

// Hands the policy over to the list and nulls *pi, so the caller cannot free it a second time. On
// failure *pi is unchanged and remains the caller's.
int POLICYINFO_push(CERTIFICATEPOLICIES* policies, POLICYINFO** pi) {
  if (policies == nullptr || pi == nullptr || *pi == nullptr || !stack_push(policies, *pi)) {
    cut_err();
    return 0;
  }
  *pi = nullptr;
  return 1;
}

// ---- Text ----

int i2r_certpol(const X509V3_EXT_METHOD*, CERTIFICATEPOLICIES* pol, ::BIO* out, int indent) {
  const int n = stack_num(pol);
  for (int i = 0; i < n; ++i) {
    POLICYINFO* pi = stack_value(pol, i);
    // The index line appears only with two or more policies, counted from 1.
    if (n >= 2) ::BIO_printf(out, "%*s[%i]\n", indent, "", i + 1);
    ::BIO_printf(out, "%*sPolicy: ", indent, "");
    i2a_ASN1_OBJECT(out, pi->policyid);
    ::BIO_puts(out, "\n");
    for (int j = 0; j < stack_num(pi->qualifiers); ++j) {
      POLICYQUALINFO* q = stack_value(pi->qualifiers, j);
      // The OID selects the live value pointer here too, and must be checked before any of them is
      // read.
      switch (OBJ_obj2nid(q->pqualid)) {
        case NID_id_qt_cps:
          ::BIO_printf(out, "%*sCPS: %.*s\n", indent + 2, "", q->d.cpsuri != nullptr ? q->d.cpsuri->length : 0,
                       q->d.cpsuri != nullptr ? reinterpret_cast<const char*>(q->d.cpsuri->data) : "");
          break;
        case NID_id_qt_unotice: {
          ::BIO_printf(out, "%*sUser Notice:\n", indent + 2, "");
          USERNOTICE* un = q->d.usernotice;
          // This break leaves the switch, so a notice without a value prints its heading alone and
          // the loop goes on to the next qualifier.
          if (un == nullptr) break;
          if (NOTICEREF* nr = un->noticeref) {
            ::BIO_printf(out, "%*sOrganization: ", indent + 4, "");
            // The string's type is passed along with its bytes, because the same bytes read
            // differently in a BMPString and in an IA5String.
            if (nr->organization != nullptr)
              BIO_write_asn1_string(out, nr->organization->type, nr->organization->data, nr->organization->length);
            ::BIO_puts(out, "\n");
            const int k = stack_num(nr->noticenos);
            ::BIO_printf(out, "%*sNumber%s: ", indent + 4, "", k >= 2 ? "s" : "");
            // Numbers are joined with a comma and a space, so 1, 2 and 7 print as "Numbers: 1, 2,
            // 7". One that cannot be converted prints as nothing.
            for (int m = 0; m < k; ++m) {
              ::ERR_set_mark();
              char* t = ::i2s_ASN1_INTEGER(nullptr, stack_value(nr->noticenos, m));
              ::ERR_pop_to_mark();
              ::BIO_printf(out, "%s%s", m > 0 ? ", " : "", t != nullptr ? t : "");
              ::OPENSSL_free(t);
            }
            ::BIO_puts(out, "\n");
          }
          if (un->exptext != nullptr) {
            ::BIO_printf(out, "%*sExplicit Text: ", indent + 4, "");
            BIO_write_asn1_string(out, un->exptext->type, un->exptext->data, un->exptext->length);
            ::BIO_puts(out, "\n");
          }
          break;
        }
        default:
          ::BIO_printf(out, "%*sUnknown Qualifier: ", indent + 4, "");
          // Only the OID of an unknown qualifier is printed; its value is kept in the structure
          // but not shown.
          i2a_ASN1_OBJECT(out, q->pqualid);
          ::BIO_puts(out, "\n");
          break;
      }
    }
  }
  return 1;
}

// The slots are positional. r2i_certpol goes through the s2i thunk because both kinds take the
// method, a context and a text, and it is the way in from configuration text; i2r_certpol is the
// way out.
X509V3_EXT_METHOD v3_cpols = {89,
                              0,
                              v3thunk::make<CERTIFICATEPOLICIES_new>,
                              v3thunk::release<CERTIFICATEPOLICIES_free>,
                              v3thunk::d2i<d2i_CERTIFICATEPOLICIES>,
                              v3thunk::i2d<i2d_CERTIFICATEPOLICIES>,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              v3thunk::i2r<i2r_certpol>,
                              v3thunk::s2i<r2i_certpol>,
                              nullptr,
                              nullptr};

}  // namespace vorna
