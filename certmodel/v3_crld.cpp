// DistributionPointName, DistributionPoint, the lists of them and
// IssuingDistributionPoint: codecs, setters, the configuration reader and the
// text output.
#include "certmodel/v3_crld.hpp"

#include <cstdlib>

#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_info.hpp"
#include "certmodel/v3_name_print.hpp"
#include "core/err.hpp"

namespace vorna {

// Encodes, decodes, edits, configures and prints CRL distribution points and the issuing
// distribution point. Both structures hold a DIST_POINT_NAME, a choice between a list of general
// names and one X509_NAME, and share the helpers for it and for the reason bits. The encoders
// return a length when the output is null and also write when it is not, and both runs must give
// the same number. The decoders walk the members in tag order, accept absent ones and move the
// caller's pointers only on success. The method records at the end expose these functions to the
// extension code, and the table here ends with a NULL name that stops the printing loops.
const BIT_STRING_BITNAME reason_flag_table[] = {
    {0, "Unused", "unused"},
    {1, "Key Compromise", "keyCompromise"},
    {2, "CA Compromise", "cACompromise"},
    {3, "Affiliation Changed", "affiliationChanged"},
    {4, "Superseded", "superseded"},
    {5, "Cessation Of Operation", "cessationOfOperation"},
    {6, "Certificate Hold", "certificateHold"},
    {7, "Privilege Withdrawn", "privilegeWithdrawn"},
    {8, "AA Compromise", "aACompromise"},
    {-1, nullptr, nullptr},
};

namespace {

// The setters that fail through here queue this one entry whatever the cause, so a caller can't
// tell a NULL argument from a failed allocation by the code.
void setter_error() { VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER); }

// Frees both arms of the choice and resets them, so the same struct can be filled again or freed
// without touching old pointers.
void dpn_clear(DIST_POINT_NAME* n) {
  GENERAL_NAMES_free(n->fullname);
  n->fullname = nullptr;
  X509_NAME_free(n->relativename);
  n->relativename = nullptr;
}

::ASN1_STRING* d2i_tagged_bits(::ASN1_STRING** a, const unsigned char** pp, long length, int tag) {
  return d2i_ASN1_bytes(a, pp, length, tag, V_ASN1_CONTEXT_SPECIFIC, V_ASN1_BIT_STRING);
}
::ASN1_STRING* d2i_reasons1(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_tagged_bits(a, pp, length, 1);
}
::ASN1_STRING* d2i_reasons3(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_tagged_bits(a, pp, length, 3);
}
// Reads a list of general names whose own tag is replaced by context tag 2; d2i_full0 does the
// same under tag 0.
GENERAL_NAMES* d2i_issuer2(GENERAL_NAMES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_GENERAL_NAME, GENERAL_NAME_free, 2, V_ASN1_CONTEXT_SPECIFIC);
}
GENERAL_NAMES* d2i_full0(GENERAL_NAMES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_GENERAL_NAME, GENERAL_NAME_free, 0, V_ASN1_CONTEXT_SPECIFIC);
}

// [0] around the distribution point name.
int i2d_explicit_dpn(DIST_POINT_NAME* n, unsigned char** pp) {
  // The inner length is needed first, because the header written in front of the name contains it.
  // A name of 10 bytes gets a 2-byte header, A0 0A, and the total is 12.
  const int inner = i2d_DIST_POINT_NAME(n, nullptr);
  if (inner < 0) return -1;
  const int total = asn1_object_size(1, inner, 0);
  if (pp != nullptr && *pp != nullptr) {
    asn1_put_header(pp, 1, inner, 0, V_ASN1_CONTEXT_SPECIFIC);
    // The second run must write exactly the length announced in the header, otherwise the encoding
    // would not match its own length byte.
    if (i2d_DIST_POINT_NAME(n, pp) != inner) return -1;
  }
  return total;
}

// A BOOLEAN flag under [tag]: tag, length 1 and the flag's low byte.
int i2d_flag(int v, unsigned char** pp, int tag) {
  // The output pointer moves past the bytes written, while a null output gives the length alone. A
  // flag of 255 under tag 1 is written as 81 01 FF.
  if (pp != nullptr && *pp != nullptr) {
    (*pp)[0] = static_cast<unsigned char>(V_ASN1_CONTEXT_SPECIFIC | tag);
    (*pp)[1] = 1;
    (*pp)[2] = static_cast<unsigned char>(v & 0xFF);
    *pp += 3;
  }
  return 3;
}

// Reads a primitive [tag] of one content byte into *out when it comes next.
bool read_flag(D2iFrame& f, int tag, int* out) {
  // An absent flag counts as success and leaves *out alone, so the caller must set the default
  // beforehand.
  if (!f.more() || !f.next_is(tag, V_ASN1_CONTEXT_SPECIFIC)) return true;
  Asn1Header h;
  // The flag must be primitive with one content byte, and that byte must lie within what is left
  // of the frame before it is read.
  if (!asn1_read_header(f.pos(), f.left(), &h) || h.constructed || h.length != 1 || f.left() < h.hlen + 1)
    return f.fail(ASN1_R_BAD_ASN1_OBJECT_HEADER);
  *out = f.pos()[h.hlen];
  // Steps over the header and the single content byte, so the next read starts at the following
  // member.
  return f.advance(f.pos() + h.hlen + 1);
}

// 0xA0 is context tag 0 in constructed form. Anything else means the optional name is absent,
// which is success with the slot unchanged. The more() test comes first because pos()[0] needs a
// byte to read.
bool read_dpn(D2iFrame& f, DIST_POINT_NAME** slot) {
  if (!f.more() || f.pos()[0] != 0xA0) return true;
  return f.explicit_member(0, d2i_DIST_POINT_NAME, slot);
}

// Creates the name on first use, so setters can be called on a fresh point; NULL means the
// allocation failed.
DIST_POINT_NAME* dpn_make(DIST_POINT_NAME** slot) {
  if (*slot == nullptr) *slot = DIST_POINT_NAME_new();
  return *slot;
}

// Adds one general name and switches the choice to the full name. Repeated calls build up the
// list, as an existing fullname is kept.
int dpn_fullname_add(DIST_POINT_NAME** slot, int kind, const void* value) {
  DIST_POINT_NAME* n = dpn_make(slot);
  if (n == nullptr) {
    setter_error();
    return 0;
  }
  // The two arms exclude each other, and the encoder looks at fullname first, so the relative name
  // is dropped here.
  X509_NAME_free(n->relativename);
  n->relativename = nullptr;
  if (n->fullname == nullptr) n->fullname = GENERAL_NAMES_new();
  if (n->fullname == nullptr || !GENERAL_NAME_add(n->fullname, kind, value)) {
    setter_error();
    return 0;
  }
  return 1;
}

// Switches the choice to the relative name and stores a copy, so the caller keeps its own
// X509_NAME. A NULL name fails before a DIST_POINT_NAME is created.
int dpn_relativename_set(DIST_POINT_NAME** slot, X509_NAME* name) {
  DIST_POINT_NAME* n = name != nullptr ? dpn_make(slot) : nullptr;
  if (n == nullptr) {
    setter_error();
    return 0;
  }
  GENERAL_NAMES_free(n->fullname);
  n->fullname = nullptr;
  // The copy is made before the old relative name is freed, so passing in the very name that is
  // stored works.
  X509_NAME* copy = X509_NAME_dup(name);
  X509_NAME_free(n->relativename);
  n->relativename = copy;
  if (copy == nullptr) {
    setter_error();
    return 0;
  }
  return 1;
}

// Replaces the reasons with the bits of flags, where bit n of the integer becomes bit n of the BIT
// STRING. For example 0x22 sets bits 1 and 5, which print as Key Compromise and Cessation Of
// Operation.
int reasons_set(::ASN1_BIT_STRING** slot, int flags) {
  vorna::ASN1_STRING_free(*slot);
  *slot = nullptr;
  // 0x1FF covers bits 0 to 8, the range of the reason table. With none of them set the slot stays
  // NULL, and the encoders then leave the member out.
  if ((flags & 0x1FF) == 0) return 1;
  ::ERR_set_mark();
  ::ASN1_BIT_STRING* bs = ::ASN1_BIT_STRING_new();
  bool ok = bs != nullptr;
  // The loop stops at the first bit that can't be set, and the half-built string is then freed
  // instead of stored.
  for (int n = 0; ok && n <= 8; ++n)
    if (flags & (1 << n)) ok = ::ASN1_BIT_STRING_set_bit(bs, n, 1) == 1;
  ::ERR_pop_to_mark();
  if (!ok) {
    vorna::ASN1_STRING_free(bs);
    setter_error();
    return 0;
  }
  *slot = bs;
  return 1;
}

// The long names of the set bits on one line; 0 when no bit is set.
int print_reasons(::BIO* out, const ::ASN1_BIT_STRING* bs, int indent) {
  bool any = false;
  // A first pass looks for a known bit before printing, so that a string without one writes
  // nothing and returns 0. Bits above 8 are not in the table and don't count.
  for (const BIT_STRING_BITNAME* t = reason_flag_table; t->lname != nullptr; ++t)
    if (::ASN1_BIT_STRING_get_bit(bs, t->bitnum)) any = true;
  if (!any) return 0;
  ::BIO_printf(out, "%*s", indent, "");
  bool first = true;
  for (const BIT_STRING_BITNAME* t = reason_flag_table; t->lname != nullptr; ++t) {
    // The separator goes in front of each name but the first, so bits 1 and 4 print as "Key
    // Compromise, Superseded".
    if (!::ASN1_BIT_STRING_get_bit(bs, t->bitnum)) continue;
    ::BIO_printf(out, first ? "%s" : ", %s", t->lname);
    first = false;
  }
  ::BIO_write(out, "\n", 1);
  return 1;
}

int print_dpn(::BIO* out, DIST_POINT_NAME* n, int indent) {
  ::BIO_printf(out, "%*sDistribution Point:\n", indent, "");
  // Same precedence as the encoder: a full name is printed when there is one, and the relative
  // name is considered only without it.
  if (n->fullname != nullptr) {
    ::BIO_printf(out, "%*sFull Name:\n", indent + 2, "");
    return v3_print_general_names(out, n->fullname, indent + 4);
  }
  ::BIO_printf(out, "%*sName Relative To CRL Issuer:\n%*s", indent + 2, "", indent + 4, "");
  if (n->relativename != nullptr) X509_NAME_print(out, n->relativename, indent + 4);
  ::BIO_write(out, "\n", 1);
  return 1;
}

}  // namespace

// ---- DistributionPointName ----

DIST_POINT_NAME* DIST_POINT_NAME_new() {
  // Zeroed memory means neither arm is chosen yet. i2d_DIST_POINT_NAME returns -1 for such a name,
  // so an arm must be set before encoding.
  auto* a = static_cast<DIST_POINT_NAME*>(std::calloc(1, sizeof(DIST_POINT_NAME)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_DIST_POINT_NAME, ERR_R_MALLOC_FAILURE);
  return a;
}

void DIST_POINT_NAME_free(DIST_POINT_NAME* a) {
  if (a == nullptr) return;
  dpn_clear(a);
  std::free(a);
}

int i2d_DIST_POINT_NAME(DIST_POINT_NAME* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  // The general names take context tag 0 in place of their own SEQUENCE tag.
  if (a->fullname != nullptr) return i2d_ASN1_SET(a->fullname, pp, i2d_GENERAL_NAME, 0, V_ASN1_CONTEXT_SPECIFIC);
  if (a->relativename == nullptr) return -1;
  const int inner = i2d_X509_NAME(a->relativename, nullptr);
  if (inner < 0) return -1;
  // The relative name keeps its own encoding and is wrapped in a constructed header with tag 1, so
  // its length is measured before the header is sized.
  const int total = asn1_object_size(1, inner, 1);
  if (pp != nullptr && *pp != nullptr) {
    asn1_put_header(pp, 1, inner, 1, V_ASN1_CONTEXT_SPECIFIC);
    if (i2d_X509_NAME(a->relativename, pp) != inner) return -1;
  }
  return total;
}

// Decodes into local variables first, so a parse error leaves the caller's object and *pp as they
// were.
DIST_POINT_NAME* d2i_DIST_POINT_NAME(DIST_POINT_NAME** a, const unsigned char** pp, long length) {
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  // Masking with 0xDF clears the constructed bit, so 0x80 and 0xA0 both select the full name,
  // while the relative name must start with exactly 0xA1.
  if (start == nullptr || length < 1 || ((start[0] & 0xDF) != 0x80 && start[0] != 0xA1)) {
    asn1_frame_error(ASN1_F_D2I_DIST_POINT_NAME, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  const unsigned char* q = start;
  GENERAL_NAMES* full = nullptr;
  X509_NAME* rel = nullptr;
  // Exactly one of full and rel is set by the branches below, which keeps the choice exclusive in
  // the result.
  if ((start[0] & 0xDF) == 0x80) {
    if ((full = d2i_full0(nullptr, &q, length)) == nullptr) {
      asn1_frame_error(ASN1_F_D2I_DIST_POINT_NAME, ASN1_R_NESTED_ASN1_ERROR, start, q);
      return nullptr;
    }
  } else {
    D2iFrame f(ASN1_F_D2I_DIST_POINT_NAME, pp, length);
    if (!f.open(1, V_ASN1_CONTEXT_SPECIFIC) || !f.member(d2i_X509_NAME, &rel) || !f.close()) {
      X509_NAME_free(rel);
      return nullptr;
    }
    f.finish(&q);
  }
  // An object passed in through a is reused; otherwise a new one is made. If that fails, the
  // parsed parts have no owner yet and are freed here.
  DIST_POINT_NAME* ret = a != nullptr && *a != nullptr ? *a : DIST_POINT_NAME_new();
  if (ret == nullptr) {
    GENERAL_NAMES_free(full);
    X509_NAME_free(rel);
    return nullptr;
  }
  // Old contents go only now that the new ones are complete.
  dpn_clear(ret);
  ret->fullname = full;
  ret->relativename = rel;
  if (a != nullptr) *a = ret;
  *pp = q;
  return ret;
}

// ---- DistributionPoint ----

DIST_POINT* DIST_POINT_new() {
  auto* a = static_cast<DIST_POINT*>(std::calloc(1, sizeof(DIST_POINT)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_DIST_POINT, ERR_R_MALLOC_FAILURE);
  return a;
}

void DIST_POINT_free(DIST_POINT* a) {
  if (a == nullptr) return;
  DIST_POINT_NAME_free(a->distpoint);
  vorna::ASN1_STRING_free(a->reasons);
  GENERAL_NAMES_free(a->CRLissuer);
  std::free(a);
}

int i2d_DIST_POINT(DIST_POINT* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  // The body returns the total length of the members present, and -1 from one encoder abandons the
  // whole sequence. Members are written in the order of their tags 0, 1 and 2, the order
  // d2i_DIST_POINT expects.
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (a->distpoint != nullptr && !v3thunk::add(&sum, i2d_explicit_dpn(a->distpoint, p))) return -1;
    if (a->reasons != nullptr && !v3thunk::add(&sum, i2d_ASN1_bytes(a->reasons, p, 1, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    if (a->CRLissuer != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_SET(a->CRLissuer, p, i2d_GENERAL_NAME, 2, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    return sum;
  });
}

DIST_POINT* d2i_DIST_POINT(DIST_POINT** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_DIST_POINT, pp, length);
  // A bad outer sequence is refused before the caller's object is touched. Past this point a
  // reused object loses its old members even if decoding then fails.
  if (!f.open()) return nullptr;
  DIST_POINT* ret = a != nullptr && *a != nullptr ? *a : DIST_POINT_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The members are optional, so old values must be cleared: one absent from the input would
  // otherwise survive from an earlier decode.
  DIST_POINT_NAME_free(ret->distpoint);
  ret->distpoint = nullptr;
  vorna::ASN1_STRING_free(ret->reasons);
  ret->reasons = nullptr;
  GENERAL_NAMES_free(ret->CRLissuer);
  ret->CRLissuer = nullptr;
  bool ok = read_dpn(f, &ret->distpoint);
  // Each optional member is tried once, in tag order. A reasons member placed after the issuer is
  // not picked up and is left for f.close() to judge.
  if (ok && f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_reasons1, &ret->reasons);
  if (ok && f.more() && f.next_is(2, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_issuer2, &ret->CRLissuer);
  if (!ok || !f.close()) {
    // Frees only an object made here. A reused one still belongs to the caller, who finds it in *a
    // and must free it.
    if (a == nullptr || *a != ret) DIST_POINT_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

// The list owns its points. The DIST_POINTS and FRESHEST_CRL names are aliases that share this
// list type and its free function.
CRL_DIST_POINTS* CRL_DIST_POINTS_new() { return stack_new<DIST_POINT>(); }
void CRL_DIST_POINTS_free(CRL_DIST_POINTS* a) { stack_pop_free(a, DIST_POINT_free); }
CRL_DIST_POINTS* DIST_POINTS_new() { return CRL_DIST_POINTS_new(); }
void DIST_POINTS_free(CRL_DIST_POINTS* a) { CRL_DIST_POINTS_free(a); }
CRL_DIST_POINTS* FRESHEST_CRL_new() { return CRL_DIST_POINTS_new(); }
void FRESHEST_CRL_free(CRL_DIST_POINTS* a) { CRL_DIST_POINTS_free(a); }

int i2d_CRL_DIST_POINTS(CRL_DIST_POINTS* a, unsigned char** pp) {
  return i2d_ASN1_SET(a, pp, i2d_DIST_POINT, V_ASN1_SEQUENCE);
}

CRL_DIST_POINTS* d2i_CRL_DIST_POINTS(CRL_DIST_POINTS** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_DIST_POINT, DIST_POINT_free, V_ASN1_SEQUENCE);
}

// ---- IssuingDistributionPoint ----

ISSUING_DIST_POINT* ISSUING_DIST_POINT_new() {
  auto* a = static_cast<ISSUING_DIST_POINT*>(std::calloc(1, sizeof(ISSUING_DIST_POINT)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_DIST_POINT, ERR_R_MALLOC_FAILURE);
  return a;
}

void ISSUING_DIST_POINT_free(ISSUING_DIST_POINT* a) {
  if (a == nullptr) return;
  DIST_POINT_NAME_free(a->distpoint);
  vorna::ASN1_STRING_free(a->onlysomereasons);
  std::free(a);
}

// Members follow the tag order 0 to 5, which d2i_ISSUING_DIST_POINT relies on when it reads them
// back.
int i2d_ISSUING_DIST_POINT(ISSUING_DIST_POINT* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (a->distpoint != nullptr && !v3thunk::add(&sum, i2d_explicit_dpn(a->distpoint, p))) return -1;
    // The result of add is not tested for the flags, because i2d_flag returns 3 on all paths and
    // can't fail.
    v3thunk::add(&sum, i2d_flag(a->onlyuser, p, 1));
    v3thunk::add(&sum, i2d_flag(a->onlyCA, p, 2));
    if (a->onlysomereasons != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_bytes(a->onlysomereasons, p, 3, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    v3thunk::add(&sum, i2d_flag(a->indirectCRL, p, 4));
    v3thunk::add(&sum, i2d_flag(a->onlyattr, p, 5));
    return sum;
  });
}

ISSUING_DIST_POINT* d2i_ISSUING_DIST_POINT(ISSUING_DIST_POINT** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_DIST_POINT, pp, length);
  if (!f.open()) return nullptr;
  ISSUING_DIST_POINT* ret = a != nullptr && *a != nullptr ? *a : ISSUING_DIST_POINT_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The pointers are freed before the whole struct is reset. The reset also zeroes the flags,
  // which matters because read_flag leaves a field alone when its member is absent.
  DIST_POINT_NAME_free(ret->distpoint);
  vorna::ASN1_STRING_free(ret->onlysomereasons);
  *ret = ISSUING_DIST_POINT{};
  bool ok = read_dpn(f, &ret->distpoint) && read_flag(f, 1, &ret->onlyuser) && read_flag(f, 2, &ret->onlyCA);
  if (ok && f.more() && f.next_is(3, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_reasons3, &ret->onlysomereasons);
  ok = ok && read_flag(f, 4, &ret->indirectCRL) && read_flag(f, 5, &ret->onlyattr);
  // On failure the ownership rule is that of d2i_DIST_POINT: a new object is freed, a reused one
  // stays with the caller.
  if (!ok || !f.close()) {
    if (a == nullptr || *a != ret) ISSUING_DIST_POINT_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

// ---- Setters ----

int DIST_POINT_push(CRL_DIST_POINTS* list, DIST_POINT** dp) {
  // On success the list owns the point and *dp becomes NULL, so a later free through the caller's
  // pointer can't hit it. On failure *dp is unchanged and still the caller's.
  if (list == nullptr || dp == nullptr || *dp == nullptr || !stack_push(list, *dp)) return 0;
  *dp = nullptr;
  return 1;
}

int DIST_POINT_fullname_add(DIST_POINT* dp, int kind, const void* value) {
  if (dp == nullptr) {
    setter_error();
    return 0;
  }
  return dpn_fullname_add(&dp->distpoint, kind, value);
}

int DIST_POINT_relativename_set(DIST_POINT* dp, X509_NAME* name) {
  if (dp == nullptr) {
    setter_error();
    return 0;
  }
  return dpn_relativename_set(&dp->distpoint, name);
}

// Replaces earlier reasons rather than adding to them, and flags of 0 remove the member.
int DIST_POINT_reasons_set(DIST_POINT* dp, int flags) {
  if (dp == nullptr) {
    setter_error();
    return 0;
  }
  return reasons_set(&dp->reasons, flags);
}

// Adds one name per call to the issuer list, which is created on first use and independent of the
// distribution point name.
int DIST_POINT_crl_issuer_add(DIST_POINT* dp, int kind, const void* value) {
  if (dp == nullptr) {
    setter_error();
    return 0;
  }
  if (dp->CRLissuer == nullptr) dp->CRLissuer = GENERAL_NAMES_new();
  if (dp->CRLissuer == nullptr || !GENERAL_NAME_add(dp->CRLissuer, kind, value)) {
    setter_error();
    return 0;
  }
  return 1;
}

// A NULL dp needs no test here, since DIST_POINT_crl_issuer_add makes it.
int DIST_POINT_crl_issuer_add_dn(DIST_POINT* dp, X509_NAME* name) {
  return DIST_POINT_crl_issuer_add(dp, GEN_KIND_DIRNAME, name);
}

int ISSUING_DIST_POINT_fullname_add(ISSUING_DIST_POINT* idp, int kind, const void* value) {
  if (idp == nullptr) {
    setter_error();
    return 0;
  }
  return dpn_fullname_add(&idp->distpoint, kind, value);
}

int ISSUING_DIST_POINT_relativename_set(ISSUING_DIST_POINT* idp, X509_NAME* name) {
  if (idp == nullptr) {
    setter_error();
    return 0;
  }
  return dpn_relativename_set(&idp->distpoint, name);
}

int ISSUING_DIST_POINT_reasons_set(ISSUING_DIST_POINT* idp, int flags) {
  if (idp == nullptr) {
    setter_error();
    return 0;
  }
  return reasons_set(&idp->onlysomereasons, flags);
}

// Sets the four flags together, so a bit left out switches its flag off. The bit order is not the
// tag order: 4 is onlyattr, encoded under tag 5, and 8 is indirectCRL, under tag 4. For example 9
// sets onlyuser and indirectCRL and clears the other two.
int ISSUING_DIST_POINT_flags_set(ISSUING_DIST_POINT* idp, int flags) {
  if (idp == nullptr) {
    setter_error();
    return 0;
  }
  // 255 is stored for true because i2d_flag writes the low byte as it is, and DER encodes TRUE as
  // FF.
  idp->onlyuser = (flags & 1) ? 255 : 0;
  idp->onlyCA = (flags & 2) ? 255 : 0;
  idp->onlyattr = (flags & 4) ? 255 : 0;
  idp->indirectCRL = (flags & 8) ? 255 : 0;
  return 1;
}

// ---- Configuration and text ----

CRL_DIST_POINTS* v2i_crld(const X509V3_EXT_METHOD* method, X509V3_CTX* ctx, CONF_VALUES* values) {
  // Makes a separate point for each configuration value, so two URI values give two points with
  // one full name each, not one point with two names.
  CRL_DIST_POINTS* list = CRL_DIST_POINTS_new();
  if (list == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_CRLD, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  for (int i = 0; i < conf_num(values); ++i) {
    GENERAL_NAME* gen = v2i_GENERAL_NAME(method, ctx, conf_value(values, i));
    if (gen == nullptr) {
      CRL_DIST_POINTS_free(list);
      return nullptr;
    }
    DIST_POINT* dp = DIST_POINT_new();
    bool ok = dp != nullptr && (dp->distpoint = DIST_POINT_NAME_new()) != nullptr &&
              (dp->distpoint->fullname = GENERAL_NAMES_new()) != nullptr;
    // Once pushed, gen belongs to the name list and is set to NULL so that the cleanup below can't
    // free it a second time.
    if (ok && stack_push(dp->distpoint->fullname, gen))
      gen = nullptr;
    else
      ok = false;
    // If this push fails, dp already owns the general name and freeing dp releases both.
    if (ok && !stack_push(list, dp)) ok = false;
    if (!ok) {
      GENERAL_NAME_free(gen);
      DIST_POINT_free(dp);
      CRL_DIST_POINTS_free(list);
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_CRLD, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
  }
  return list;
}

int i2r_crld(const X509V3_EXT_METHOD*, CRL_DIST_POINTS* list, ::BIO* out, int indent) {
  // Points are numbered from [1] only when there are at least two, so a single point prints
  // without a number.
  const int n = stack_num(list);
  for (int i = 0; i < n; ++i) {
    DIST_POINT* dp = stack_value(list, i);
    if (n >= 2) ::BIO_printf(out, "%*s[%i]\n", indent, "", i + 1);
    if (dp->distpoint != nullptr && !print_dpn(out, dp->distpoint, indent)) return 0;
    if (dp->reasons != nullptr) {
      ::BIO_printf(out, "%*sReasons:\n", indent, "");
      // A reasons string with no known bit makes print_reasons return 0, which ends the whole
      // output with 0 after the heading was written.
      if (!print_reasons(out, dp->reasons, indent + 2)) return 0;
    }
    if (dp->CRLissuer != nullptr) {
      ::BIO_printf(out, "%*sCRL Issuer:\n", indent, "");
      if (!v3_print_general_names(out, dp->CRLissuer, indent + 2)) return 0;
    }
  }
  return 1;
}

int i2r_issuing_dist_point(const X509V3_EXT_METHOD*, ISSUING_DIST_POINT* idp, ::BIO* out, int indent) {
  if (idp == nullptr) return 0;
  if (idp->distpoint != nullptr && !print_dpn(out, idp->distpoint, indent)) return 0;
  // Any non-zero value counts as set, so a flag decoded as 1 prints just like the 255 stored by
  // the setter. Flags that are zero print no line.
  if (idp->onlyuser) ::BIO_printf(out, "%*sonlyContainsUserCerts\n", indent, "");
  if (idp->onlyCA) ::BIO_printf(out, "%*sonlyContainsCACerts\n", indent, "");
  if (idp->onlysomereasons != nullptr) {
    ::BIO_printf(out, "%*sonlySomeReasons:\n", indent, "");
    if (!print_reasons(out, idp->onlysomereasons, indent + 2)) return 0;
  }
  if (idp->indirectCRL) ::BIO_printf(out, "%*sindirectCRL\n", indent, "");
  if (idp->onlyattr) ::BIO_printf(out, "%*sonlyContainsAttributeCerts\n", indent, "");
  return 1;
}

X509V3_EXT_METHOD v3_crld = {103,
                             X509V3_EXT_MULTILINE,
                             v3thunk::make<CRL_DIST_POINTS_new>,
                             v3thunk::release<CRL_DIST_POINTS_free>,
                             v3thunk::d2i<d2i_CRL_DIST_POINTS>,
                             v3thunk::i2d<i2d_CRL_DIST_POINTS>,
                             nullptr,
                             nullptr,
                             nullptr,
                             v3thunk::v2i<v2i_crld>,
                             v3thunk::i2r<i2r_crld>,
                             nullptr,
                             reason_flag_table,
                             nullptr};

// Uses the same functions as v3_crld, so a change to the list codec, v2i_crld or i2r_crld affects
// both extensions.
X509V3_EXT_METHOD v3_freshest_crl = {201,
                                     X509V3_EXT_MULTILINE,
                                     v3thunk::make<CRL_DIST_POINTS_new>,
                                     v3thunk::release<CRL_DIST_POINTS_free>,
                                     v3thunk::d2i<d2i_CRL_DIST_POINTS>,
                                     v3thunk::i2d<i2d_CRL_DIST_POINTS>,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     v3thunk::v2i<v2i_crld>,
                                     v3thunk::i2r<i2r_crld>,
                                     nullptr,
                                     reason_flag_table,
                                     nullptr};

// No v2i function is given, unlike in the two records above, so the value is built through the
// ISSUING_DIST_POINT setters or by decoding.
X509V3_EXT_METHOD v3_idp = {213,
                            X509V3_EXT_MULTILINE,
                            v3thunk::make<ISSUING_DIST_POINT_new>,
                            v3thunk::release<ISSUING_DIST_POINT_free>,
                            v3thunk::d2i<d2i_ISSUING_DIST_POINT>,
                            v3thunk::i2d<i2d_ISSUING_DIST_POINT>,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            v3thunk::i2r<i2r_issuing_dist_point>,
                            nullptr,
                            reason_flag_table,
                            nullptr};

}  // namespace vorna
