// DER codecs of the PKCS#12 records: PFX, MacData, SafeBag, the CertBag /
// CRLBag / SecretBag value record and SafeContents.
#include <cstdlib>

#include "core/asn1_lib.hpp"
#include "core/asn1_set_sorted.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/i2d_bio.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/p7_der.hpp"
#include "messages/pkcs12.hpp"

namespace vorna {

using p7der::Sum;

namespace {

using p7der::new_record;

// Encodes, decodes, creates and frees the records that make up a PKCS#12 file, from the outer PFX
// down to single bags. The value of a bag is one shared pointer whose real type follows from the
// bag's type identifier, so the free, encode and decode functions of a record must switch on the
// same cases. Each record decoder fills a fresh record and replaces the caller's only once all of
// it has parsed. A missing identifier counts as NID_undef and so falls into the default branches.
int obj_nid(const ASN1_OBJECT* o) { return o == nullptr ? NID_undef : OBJ_obj2nid(o); }

// [0] EXPLICIT around the element `write` produces.
template <class F>
int explicit0(unsigned char** pp, F&& write) {
  return p7der::constructed(pp, [&](unsigned char** p) { return write(p); }, 0, V_ASN1_CONTEXT_SPECIFIC);
}

::ASN1_STRING* d2i_ia5(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_IA5STRING, V_ASN1_UNIVERSAL, V_ASN1_IA5STRING);
}

// X509_ATTRIBUTE_free is passed along so that elements already parsed can be released when a later
// one fails.
Stack<X509_ATTRIBUTE>* d2i_attrs(Stack<X509_ATTRIBUTE>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_X509_ATTRIBUTE, &X509_ATTRIBUTE_free, V_ASN1_SET);
}

}  // namespace

// ---- CertBag, CRLBag, SecretBag ----

PKCS12_BAGS* PKCS12_BAGS_new() { return new_record<PKCS12_BAGS>(ASN1_F_PKCS12_BAGS_NEW); }

void PKCS12_BAGS_free(PKCS12_BAGS* a) {
  if (a == nullptr) return;
  // The type selects the destructor, so it must still be set here and is freed only after the
  // value. The three string cases share one pointer, which makes x509cert right for all of them.
  switch (obj_nid(a->type)) {
    case NID_x509Certificate:
    case NID_x509Crl:
    case NID_sdsiCertificate:
      vorna::ASN1_STRING_free(a->value.x509cert);
      break;
    default:
      ASN1_TYPE_free(a->value.other);
  }
  ASN1_OBJECT_free(a->type);
  std::free(a);
}

int i2d_PKCS12_BAGS(const PKCS12_BAGS* a, unsigned char** pp) {
  // The type is mandatory in the encoding and also selects the encoder for the value, so a record
  // without one is refused.
  if (a == nullptr || a->type == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_ASN1_OBJECT(a->type, p);
    // All members of value share storage, so testing one of them covers every type. Without a
    // value only the identifier is written, a form d2i_PKCS12_BAGS accepts.
    if (a->value.other != nullptr) {
      switch (obj_nid(a->type)) {
        case NID_x509Certificate:
        case NID_x509Crl:
          s += explicit0(p, [&](unsigned char** q) { return p7der::i2d_octets(a->value.x509cert, q); });
          break;
        case NID_sdsiCertificate:
          s += explicit0(p, [&](unsigned char** q) { return i2d_ASN1_STRING_typed(a->value.sdsicert, q); });
          break;
        default:
          s += explicit0(p, [&](unsigned char** q) { return i2d_ASN1_TYPE(a->value.other, q); });
      }
    }
    return s.v;
  });
}

PKCS12_BAGS* d2i_PKCS12_BAGS(PKCS12_BAGS** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS12_BAGS, pp, length);
  PKCS12_BAGS* ret = PKCS12_BAGS_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The identifier has to be read first, since it decides how the value after it is parsed.
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->type);
  if (ok && f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) {
    switch (obj_nid(ret->type)) {
      case NID_x509Certificate:
      case NID_x509Crl:
        ok = f.explicit_member(0, &p7der::d2i_octets_u, &ret->value.x509cert);
        break;
      case NID_sdsiCertificate:
        ok = f.explicit_member(0, &d2i_ia5, &ret->value.sdsicert);
        break;
      // An unknown type is kept as a generic ASN1_TYPE, so the bag can still be written out again
      // and freed through the matching default branches.
      default:
        ok = f.explicit_member(0, &vorna::d2i_ASN1_TYPE, &ret->value.other);
    }
  }
  ok = ok && f.close();
  if (!ok) {
    // Whatever was parsed so far hangs on ret and goes with it. The caller's pointer and *a are
    // not touched on this path.
    PKCS12_BAGS_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) {
    // The record the caller passed in is freed, not refilled, so other pointers to it are dead
    // after a successful call.
    PKCS12_BAGS_free(*a);
    *a = ret;
  }
  return ret;
}

// ---- SafeBag and SafeContents ----

PKCS12_SAFEBAG* PKCS12_SAFEBAG_new() {
  auto* a = new_record<PKCS12_SAFEBAG>(ASN1_F_PKCS12_SAFEBAG_NEW);
  if (a == nullptr) return nullptr;
  // The list exists from the start, so a new bag has an empty attribute list rather than NULL, the
  // same state the decoder leaves behind.
  if ((a->attrib = stack_new<X509_ATTRIBUTE>()) == nullptr) {
    // Nothing else hangs on the record yet, so a plain free is enough.
    std::free(a);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS12_SAFEBAG_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return a;
}

// Frees the value with the destructor its type calls for, then the attributes. The type must
// therefore be set to match whatever was stored in value.
void PKCS12_SAFEBAG_free(PKCS12_SAFEBAG* a) {
  if (a == nullptr) return;
  switch (obj_nid(a->type)) {
    case NID_keyBag:
      PKCS8_PRIV_KEY_INFO_free(a->value.keybag);
      break;
    case NID_pkcs8ShroudedKeyBag:
      X509_SIG_free(a->value.shkeybag);
      break;
    case NID_certBag:
    case NID_crlBag:
    case NID_secretBag:
      PKCS12_BAGS_free(a->value.bag);
      break;
    case NID_safeContentsBag:
      // A nested SafeContents leads back here through PKCS12_SAFEBAGS_free for each inner bag, so
      // the whole tree goes with its root.
      PKCS12_SAFEBAGS_free(a->value.safes);
      break;
    default:
      ASN1_TYPE_free(a->value.other);
  }
  stack_pop_free(a->attrib, &X509_ATTRIBUTE_free);
  ASN1_OBJECT_free(a->type);
  std::free(a);
}

void PKCS12_SAFEBAGS_free(Stack<PKCS12_SAFEBAG>* s) { stack_pop_free(s, &PKCS12_SAFEBAG_free); }

int i2d_PKCS12_SAFEBAGS(const Stack<PKCS12_SAFEBAG>* s, unsigned char** pp) {
  if (s == nullptr) return -1;
  return i2d_ASN1_SET(s, pp, &vorna::i2d_PKCS12_SAFEBAG, V_ASN1_SEQUENCE);
}

Stack<PKCS12_SAFEBAG>* d2i_PKCS12_SAFEBAGS(Stack<PKCS12_SAFEBAG>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_PKCS12_SAFEBAG, &PKCS12_SAFEBAG_free, V_ASN1_SEQUENCE);
}

int i2d_PKCS12_SAFEBAG(const PKCS12_SAFEBAG* a, unsigned char** pp) {
  if (a == nullptr || a->type == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_ASN1_OBJECT(a->type, p);
    // ptr shares storage with the typed members, so this one test tells whether there is a value
    // of any kind.
    if (a->value.ptr != nullptr) {
      switch (obj_nid(a->type)) {
        case NID_keyBag:
          s += explicit0(p, [&](unsigned char** q) { return i2d_PKCS8_PRIV_KEY_INFO(a->value.keybag, q); });
          break;
        case NID_pkcs8ShroudedKeyBag:
          s += explicit0(p, [&](unsigned char** q) { return i2d_X509_SIG(a->value.shkeybag, q); });
          break;
        case NID_certBag:
        case NID_crlBag:
        case NID_secretBag:
          s += explicit0(p, [&](unsigned char** q) { return i2d_PKCS12_BAGS(a->value.bag, q); });
          break;
        case NID_safeContentsBag:
          // An empty nested list is left out altogether, and the decoder then gives a bag whose
          // safes pointer is NULL.
          if (stack_num(a->value.safes) > 0)
            s += explicit0(p, [&](unsigned char** q) { return i2d_PKCS12_SAFEBAGS(a->value.safes, q); });
          break;
        default:
          s += explicit0(p, [&](unsigned char** q) { return i2d_ASN1_TYPE(a->value.other, q); });
      }
    }
    // DER wants the elements of a SET in sorted order, so the attributes go through the sorting
    // encoder. The SafeContents list is a SEQUENCE and keeps its own order.
    if (a->attrib != nullptr) s += i2d_ASN1_SET_sorted(a->attrib, p, &vorna::i2d_X509_ATTRIBUTE, V_ASN1_SET);
    return s.v;
  });
}

PKCS12_SAFEBAG* d2i_PKCS12_SAFEBAG(PKCS12_SAFEBAG** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS12_SAFEBAG, pp, length);
  // Starts from the bare record, not PKCS12_SAFEBAG_new, so that a NULL attrib after parsing shows
  // that the input had no attribute SET.
  auto* ret = new_record<PKCS12_SAFEBAG>(ASN1_F_PKCS12_SAFEBAG_NEW);
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->type);
  // The value may be missing: the tag is looked at first, and anything other than [0] is left for
  // the attribute test below.
  if (ok && f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) {
    switch (obj_nid(ret->type)) {
      case NID_keyBag:
        ok = f.explicit_member(0, &vorna::d2i_PKCS8_PRIV_KEY_INFO, &ret->value.keybag);
        break;
      case NID_pkcs8ShroudedKeyBag:
        ok = f.explicit_member(0, &vorna::d2i_X509_SIG, &ret->value.shkeybag);
        break;
      case NID_certBag:
      case NID_crlBag:
      case NID_secretBag:
        ok = f.explicit_member(0, &vorna::d2i_PKCS12_BAGS, &ret->value.bag);
        break;
      case NID_safeContentsBag:
        ok = f.explicit_member(0, &vorna::d2i_PKCS12_SAFEBAGS, &ret->value.safes);
        break;
      default:
        ok = f.explicit_member(0, &vorna::d2i_ASN1_TYPE, &ret->value.other);
    }
  }
  if (ok && f.more() && f.next_is(V_ASN1_SET, V_ASN1_UNIVERSAL)) ok = f.member(&d2i_attrs, &ret->attrib);
  // close comes after the optional members, so it can judge whether the sequence ended where it
  // should.
  ok = ok && f.close();
  // A bag read without attributes gets the empty list it is created with.
  if (ok && ret->attrib == nullptr && (ret->attrib = stack_new<X509_ATTRIBUTE>()) == nullptr)
    ok = f.fail(ERR_R_MALLOC_FAILURE);
  if (!ok) {
    PKCS12_SAFEBAG_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) {
    PKCS12_SAFEBAG_free(*a);
    *a = ret;
  }
  return ret;
}

// ---- MacData ----

PKCS12_MAC_DATA* PKCS12_MAC_DATA_new() {
  auto* a = new_record<PKCS12_MAC_DATA>(ASN1_F_PKCS12_MAC_DATA_NEW);
  if (a == nullptr) return nullptr;
  a->dinfo = X509_SIG_new();
  a->salt = p7der::new_octets();
  if (a->dinfo == nullptr || a->salt == nullptr) {
    // The record may be half built here, so the full destructor is used instead of a plain free.
    PKCS12_MAC_DATA_free(a);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS12_MAC_DATA_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return a;
}

void PKCS12_MAC_DATA_free(PKCS12_MAC_DATA* a) {
  if (a == nullptr) return;
  X509_SIG_free(a->dinfo);
  vorna::ASN1_STRING_free(a->salt);
  ::ASN1_INTEGER_free(a->iter);
  std::free(a);
}

int i2d_PKCS12_MAC_DATA(const PKCS12_MAC_DATA* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_X509_SIG(a->dinfo, p);
    s += p7der::i2d_octets(a->salt, p);
    // PKCS#12 gives the iteration count a default of 1. A NULL iter writes no INTEGER and so
    // stands for that default.
    if (a->iter != nullptr) s += p7der::i2d_integer(a->iter, p);
    return s.v;
  });
}

PKCS12_MAC_DATA* d2i_PKCS12_MAC_DATA(PKCS12_MAC_DATA** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS12_MAC_DATA, pp, length);
  // dinfo and salt are filled by the decoder itself, so the bare record is used instead of
  // PKCS12_MAC_DATA_new.
  auto* ret = new_record<PKCS12_MAC_DATA>(ASN1_F_PKCS12_MAC_DATA_NEW);
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_X509_SIG, &ret->dinfo) && f.member(&p7der::d2i_octets_u, &ret->salt);
  // When the count is absent iter stays NULL, so code that reads it has to supply the default of 1
  // itself.
  if (ok && f.more() && f.next_is(V_ASN1_INTEGER, V_ASN1_UNIVERSAL))
    ok = f.member(&p7der::d2i_integer, &ret->iter);
  ok = ok && f.close();
  if (!ok) {
    PKCS12_MAC_DATA_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) {
    PKCS12_MAC_DATA_free(*a);
    *a = ret;
  }
  return ret;
}

// ---- PFX ----

PKCS12* PKCS12_new() {
  auto* a = new_record<PKCS12>(ASN1_F_PKCS12_NEW);
  if (a == nullptr) return nullptr;
  if ((a->version = ::ASN1_INTEGER_new()) == nullptr) {
    std::free(a);
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS12_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return a;
}

void PKCS12_free(PKCS12* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->version);
  PKCS12_MAC_DATA_free(a->mac);
  PKCS7_free(a->authsafes);
  std::free(a);
}

int i2d_PKCS12(const PKCS12* a, unsigned char** pp) {
  if (a == nullptr || a->authsafes == nullptr) return -1;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += p7der::i2d_integer(a->version, p);
    s += i2d_PKCS7(a->authsafes, p);
    // A PFX without a MAC simply ends after the authenticated safe.
    if (a->mac != nullptr) s += i2d_PKCS12_MAC_DATA(a->mac, p);
    return s.v;
  });
}

PKCS12* d2i_PKCS12(PKCS12** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS12, pp, length);
  auto* ret = new_record<PKCS12>(ASN1_F_PKCS12_NEW);
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Version and authenticated safe are both required and come in this order; the && chain stops at
  // the first that fails.
  bool ok = f.open() && f.member(&p7der::d2i_integer, &ret->version) && f.member(&vorna::d2i_PKCS7, &ret->authsafes);
  // The MAC is optional and is recognised by its SEQUENCE tag. Its absence is no error here and
  // shows only as a NULL mac.
  if (ok && f.more() && f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL))
    ok = f.member(&vorna::d2i_PKCS12_MAC_DATA, &ret->mac);
  ok = ok && f.close();
  if (!ok) {
    PKCS12_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) {
    // Reached only with a fully parsed PFX, so a failed read leaves the caller's old one intact.
    PKCS12_free(*a);
    *a = ret;
  }
  return ret;
}

// The stream versions reuse the memory codecs above, so the same rules hold: a PFX without
// authsafes is not encodable, and a missing MAC is accepted.
int i2d_PKCS12_bio(::BIO* bp, PKCS12* p12) { return i2d_whole_bio(&i2d_PKCS12, bp, p12); }

PKCS12* d2i_PKCS12_bio(::BIO* bp, PKCS12** p12) { return vorna::ASN1_d2i_bio(&PKCS12_new, &d2i_PKCS12, bp, p12); }

int i2d_PKCS12_fp(FILE* fp, PKCS12* p12) { return i2d_whole_fp(&i2d_PKCS12, fp, p12); }

PKCS12* d2i_PKCS12_fp(FILE* fp, PKCS12** p12) { return vorna::ASN1_d2i_fp(&PKCS12_new, &d2i_PKCS12, fp, p12); }

}  // namespace vorna
