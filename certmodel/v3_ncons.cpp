// NameConstraints ::= SEQUENCE { permittedSubtrees [0] IMPLICIT
// GeneralSubtrees OPTIONAL, excludedSubtrees [1] IMPLICIT GeneralSubtrees
// OPTIONAL }; GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0]
// IMPLICIT INTEGER OPTIONAL, maximum [1] IMPLICIT INTEGER OPTIONAL }. A
// minimum is written whenever present, 0 included.
#include "certmodel/v3_ncons.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_info.hpp"
#include "certmodel/v3_ncons_codec.hpp"
#include "core/err.hpp"

namespace vorna {

::ASN1_INTEGER* v3_d2i_implicit_int(::ASN1_INTEGER** a, const unsigned char** pp, long length, int tag) {
  Asn1Header h;
  // The element must be primitive, carry the context tag asked for and fit in the input. Comparing
  // against length - h.hlen bounds the copy made below without adding two lengths that are not yet
  // checked.
  if (!asn1_read_header(*pp, length, &h) || h.constructed || h.cls != V_ASN1_CONTEXT_SPECIFIC || h.tag != tag ||
      h.length > length - h.hlen) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, *pp, *pp);
    return nullptr;
  }
  const long n = h.hlen + h.length;
  // The input is const and belongs to the caller, so the tag is changed in a copy.
  std::vector<unsigned char> copy(*pp, *pp + n);
  // Tags 0 and 1, the ones used in this codec, fit in one identifier byte, so replacing that byte
  // is enough. With tag 0, 80 01 05 becomes 02 01 05, an ordinary INTEGER of value 5.
  copy[0] = V_ASN1_INTEGER;
  const unsigned char* q = copy.data();
  ::ASN1_INTEGER* v = v3thunk::d2i_integer(nullptr, &q, n);
  // The decoder has to consume the copy exactly; stopping short of the end is treated as a
  // decoding error.
  if (v == nullptr || q != copy.data() + n) {
    ::ASN1_INTEGER_free(v);
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_DECODING_ERROR, *pp, *pp);
    return nullptr;
  }
  // The old value is released only after the new one has decoded, so a failure leaves both *a and
  // *pp as they were.
  if (a != nullptr) {
    ::ASN1_INTEGER_free(*a);
    *a = v;
  }
  *pp += n;
  return v;
}

namespace {

::ASN1_INTEGER* d2i_min(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  return v3_d2i_implicit_int(a, pp, length, 0);
}
::ASN1_INTEGER* d2i_max(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  return v3_d2i_implicit_int(a, pp, length, 1);
}

// An INTEGER under a primitive context tag: libcrypto's DER with the tag
// byte of the copy replaced.
int i2d_implicit_int(::ASN1_INTEGER* v, unsigned char** pp, int tag) {
  ::ERR_set_mark();
  // The first call only measures, and its result also answers a size query when there is no output
  // buffer.
  const int n = ::i2d_ASN1_INTEGER(v, nullptr);
  ::ERR_pop_to_mark();
  if (n <= 0) return -1;
  if (pp == nullptr || *pp == nullptr) return n;
  // i2d_ASN1_INTEGER moves *pp past what it writes, so the start is kept for patching the tag
  // afterwards.
  unsigned char* start = *pp;
  ::ERR_set_mark();
  const int m = ::i2d_ASN1_INTEGER(v, pp);
  ::ERR_pop_to_mark();
  if (m != n) return -1;
  // Only the identifier byte differs from a plain INTEGER: for tag 1, 02 01 05 becomes 81 01 05.
  start[0] = static_cast<unsigned char>(V_ASN1_CONTEXT_SPECIFIC | tag);
  return n;
}

// The implicit tag [0] stands in place of the list's own SEQUENCE tag; the elements inside are
// decoded as ordinary subtrees. d2i_excluded does the same with [1].
GENERAL_SUBTREES* d2i_permitted(GENERAL_SUBTREES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_GENERAL_SUBTREE, GENERAL_SUBTREE_free, 0, V_ASN1_CONTEXT_SPECIFIC);
}
GENERAL_SUBTREES* d2i_excluded(GENERAL_SUBTREES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_GENERAL_SUBTREE, GENERAL_SUBTREE_free, 1, V_ASN1_CONTEXT_SPECIFIC);
}

bool int_value(const ::ASN1_INTEGER* v, unsigned long* out) {
  ::ERR_set_mark();
  uint64_t u = 0;
  // The conversion fails for a negative number or one above 64 bits, and the printer then gives
  // up.
  const bool ok = ::ASN1_INTEGER_get_uint64(&u, v) == 1;
  ::ERR_pop_to_mark();
  *out = static_cast<unsigned long>(u);
  return ok;
}

int print_subtrees(::BIO* out, const char* heading, GENERAL_SUBTREES* trees, int indent) {
  ::BIO_printf(out, "%*s%s:\n", indent, "", heading);
  for (int i = 0; i < stack_num(trees); ++i) {
    GENERAL_SUBTREE* t = stack_value(trees, i);
    // The name is set two columns deeper than the heading, while the minimum and maximum lines use
    // the heading's own indent.
    if (!v3_print_general_name(out, t->base, indent + 2)) return 0;
    unsigned long v = 0;
    if (t->minimum != nullptr) {
      if (!int_value(t->minimum, &v)) return 0;
      ::BIO_printf(out, "%*sMinimum: %lu\n", indent, "", v);
    }
    if (t->maximum != nullptr) {
      if (!int_value(t->maximum, &v)) return 0;
      ::BIO_printf(out, "%*sMaximum: %lu\n", indent, "", v);
    }
  }
  return 1;
}

// Takes ownership of gen in every case: on success it lives in the new subtree, on failure it is
// freed. A NULL gen, as from a failed a2i_GENERAL_NAME, is reported here, so callers can pass the
// result straight in.
int add_subtree(NAME_CONSTRAINTS* nc, GENERAL_NAME* gen, int permitted) {
  GENERAL_SUBTREE* t = gen != nullptr ? GENERAL_SUBTREE_new() : nullptr;
  GENERAL_SUBTREES** list = permitted ? &nc->permittedSubtrees : &nc->excludedSubtrees;
  // Remembers whether the list was absent, so that a failed push can put it back to NULL.
  const bool made = *list == nullptr;
  if (t != nullptr && made) *list = GENERAL_SUBTREES_new();
  if (t == nullptr || *list == nullptr) {
    GENERAL_NAME_free(gen);
    GENERAL_SUBTREE_free(t);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  // GENERAL_SUBTREE_new has already given the subtree an empty base, which would leak if it were
  // simply overwritten.
  GENERAL_NAME_free(t->base);
  t->base = gen;
  if (!stack_push(*list, t)) {
    // gen is now the subtree's base, so this one call frees both; freeing gen as well would be a
    // double free.
    GENERAL_SUBTREE_free(t);
    // The encoder omits a list only when it is NULL. An empty list left behind would therefore be
    // encoded as an empty tagged member.
    if (made) {
      GENERAL_SUBTREES_free(*list);
      *list = nullptr;
    }
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  return 1;
}

}  // namespace

GENERAL_SUBTREE* GENERAL_SUBTREE_new() {
  auto* a = static_cast<GENERAL_SUBTREE*>(std::calloc(1, sizeof(GENERAL_SUBTREE)));
  if (a == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_GENERAL_SUBTREE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The base is mandatory, so it exists from the start; the zeroed minimum and maximum mean
  // absent.
  if ((a->base = GENERAL_NAME_new()) == nullptr) {
    std::free(a);
    return nullptr;
  }
  return a;
}

void GENERAL_SUBTREE_free(GENERAL_SUBTREE* a) {
  if (a == nullptr) return;
  GENERAL_NAME_free(a->base);
  ::ASN1_INTEGER_free(a->minimum);
  ::ASN1_INTEGER_free(a->maximum);
  std::free(a);
}

int i2d_GENERAL_SUBTREE(GENERAL_SUBTREE* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  // The lambda encodes the members in order and returns their length without the SEQUENCE header.
  // An absent integer adds nothing, but a minimum of 0 is written as 80 01 00: with a base of 8
  // bytes the sum is 8 + 3 = 11.
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    if (!v3thunk::add(&sum, i2d_GENERAL_NAME(a->base, p))) return -1;
    if (a->minimum != nullptr && !v3thunk::add(&sum, i2d_implicit_int(a->minimum, p, 0))) return -1;
    if (a->maximum != nullptr && !v3thunk::add(&sum, i2d_implicit_int(a->maximum, p, 1))) return -1;
    return sum;
  });
}

GENERAL_SUBTREE* d2i_GENERAL_SUBTREE(GENERAL_SUBTREE** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_GENERAL_SUBTREE, pp, length);
  if (!f.open()) return nullptr;
  GENERAL_SUBTREE* ret = a != nullptr && *a != nullptr ? *a : GENERAL_SUBTREE_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ::ASN1_INTEGER_free(ret->minimum);
  // Both integers are cleared before reading, so a reused object does not keep values that the new
  // input leaves out.
  ret->minimum = nullptr;
  ::ASN1_INTEGER_free(ret->maximum);
  ret->maximum = nullptr;
  bool ok = f.member(d2i_GENERAL_NAME, &ret->base);
  // The optional members are looked for in a fixed order. A [0] that follows a [1] is not picked
  // up here and is still unread when close is called.
  if (ok && f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_min, &ret->minimum);
  if (ok && f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_max, &ret->maximum);
  if (!ok || !f.close()) {
    // On failure only an object created here is freed; the caller's own stays with the caller.
    if (a == nullptr || *a != ret) GENERAL_SUBTREE_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

GENERAL_SUBTREES* GENERAL_SUBTREES_new() { return stack_new<GENERAL_SUBTREE>(); }
void GENERAL_SUBTREES_free(GENERAL_SUBTREES* a) { stack_pop_free(a, GENERAL_SUBTREE_free); }
// As a standalone value the list carries the SEQUENCE tag; inside NameConstraints the same
// elements go under [0] or [1] instead.
int i2d_GENERAL_SUBTREES(GENERAL_SUBTREES* a, unsigned char** pp) {
  return i2d_ASN1_SET(a, pp, i2d_GENERAL_SUBTREE, V_ASN1_SEQUENCE);
}
GENERAL_SUBTREES* d2i_GENERAL_SUBTREES(GENERAL_SUBTREES** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, d2i_GENERAL_SUBTREE, GENERAL_SUBTREE_free, V_ASN1_SEQUENCE);
}

NAME_CONSTRAINTS* NAME_CONSTRAINTS_new() {
  // Zeroed memory is already a valid empty value, as a NULL list means the member is absent.
  auto* a = static_cast<NAME_CONSTRAINTS*>(std::calloc(1, sizeof(NAME_CONSTRAINTS)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_NAME_CONSTRAINTS, ERR_R_MALLOC_FAILURE);
  return a;
}

void NAME_CONSTRAINTS_free(NAME_CONSTRAINTS* a) {
  if (a == nullptr) return;
  GENERAL_SUBTREES_free(a->permittedSubtrees);
  GENERAL_SUBTREES_free(a->excludedSubtrees);
  std::free(a);
}

int i2d_NAME_CONSTRAINTS(NAME_CONSTRAINTS* a, unsigned char** pp) {
  if (a == nullptr) return -1;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    int sum = 0;
    // The test is for NULL, not for an empty list, so a list that exists is encoded even with no
    // elements.
    if (a->permittedSubtrees != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_SET(a->permittedSubtrees, p, i2d_GENERAL_SUBTREE, 0, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    if (a->excludedSubtrees != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_SET(a->excludedSubtrees, p, i2d_GENERAL_SUBTREE, 1, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    return sum;
  });
}

NAME_CONSTRAINTS* d2i_NAME_CONSTRAINTS(NAME_CONSTRAINTS** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_NAME_CONSTRAINTS, pp, length);
  if (!f.open()) return nullptr;
  NAME_CONSTRAINTS* ret = a != nullptr && *a != nullptr ? *a : NAME_CONSTRAINTS_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  GENERAL_SUBTREES_free(ret->permittedSubtrees);
  // Old lists are dropped before decoding, so subtrees from an earlier value cannot mix with the
  // new ones.
  ret->permittedSubtrees = nullptr;
  GENERAL_SUBTREES_free(ret->excludedSubtrees);
  ret->excludedSubtrees = nullptr;
  bool ok = true;
  if (f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_permitted, &ret->permittedSubtrees);
  // A failure in the permitted list skips this member, and the cleanup below handles both cases.
  if (ok && f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_excluded, &ret->excludedSubtrees);
  if (!ok || !f.close()) {
    if (a == nullptr || *a != ret) NAME_CONSTRAINTS_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

int NAME_CONSTRAINTS_add(NAME_CONSTRAINTS* nc, int kind, const void* value, int permitted) {
  // Checked before a name is made, so there is nothing to free on this path.
  if (nc == nullptr || value == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  return add_subtree(nc, a2i_GENERAL_NAME(kind, value), permitted);
}

int NAME_CONSTRAINTS_add_dn(NAME_CONSTRAINTS* nc, X509_NAME* name, int permitted) {
  // The NULL checks and error codes are those of NAME_CONSTRAINTS_add, which receives the name as
  // an untyped pointer; the kind must therefore match what is passed.
  return NAME_CONSTRAINTS_add(nc, GEN_KIND_DIRNAME, name, permitted);
}

int i2r_NAME_CONSTRAINTS(const X509V3_EXT_METHOD*, NAME_CONSTRAINTS* nc, ::BIO* out, int indent) {
  if (nc == nullptr) return 0;
  // Absent lists print nothing, so a value with neither list succeeds with no output.
  if (nc->permittedSubtrees != nullptr &&
      !print_subtrees(out, "Permitted Subtrees", nc->permittedSubtrees, indent))
    return 0;
  if (nc->excludedSubtrees != nullptr && !print_subtrees(out, "Excluded Subtrees", nc->excludedSubtrees, indent))
    return 0;
  return 1;
}

// The entries are positional. There is no string form, so the value can be shown only through the
// i2r printer.
X509V3_EXT_METHOD v3_name_constraints = {204,
                                         X509V3_EXT_MULTILINE,
                                         v3thunk::make<NAME_CONSTRAINTS_new>,
                                         v3thunk::release<NAME_CONSTRAINTS_free>,
                                         v3thunk::d2i<d2i_NAME_CONSTRAINTS>,
                                         v3thunk::i2d<i2d_NAME_CONSTRAINTS>,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         v3thunk::i2r<i2r_NAME_CONSTRAINTS>,
                                         nullptr,
                                         nullptr,
                                         nullptr};

}  // namespace vorna
