// policyConstraints: SEQUENCE { requireExplicitPolicy [0] IMPLICIT INTEGER
// OPTIONAL, inhibitPolicyMapping [1] IMPLICIT INTEGER OPTIONAL }, read without
// writing into the input; and inhibitAnyPolicy, an INTEGER.
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "certmodel/v3_bcons_thunk.hpp"
#include "certmodel/v3_cpols.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// An implicitly tagged INTEGER [tag]: decoded from a private copy of the
// element carrying the INTEGER tag.
::ASN1_INTEGER* d2i_tagged_int(::ASN1_INTEGER** a, const unsigned char** pp, long length, int tag) {
  Asn1Header h;
  // Rejects a constructed element, another class or tag, and a length that runs past the input.
  // This has to come before the copy, which trusts the header's lengths.
  if (!asn1_read_header(*pp, length, &h) || h.constructed || h.cls != V_ASN1_CONTEXT_SPECIFIC || h.tag != tag ||
      h.length > length - h.hlen) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, *pp, *pp);
    return nullptr;
  }
  const long n = h.hlen + h.length;
  std::vector<unsigned char> copy(*pp, *pp + n);
  // The INTEGER decoder expects its own tag, so the context tag is replaced in the copy: 81 01 03
  // becomes 02 01 03. One byte is enough for tags 0 and 1.
  copy[0] = V_ASN1_INTEGER;
  const unsigned char* q = copy.data();
  ::ASN1_INTEGER* v = v3thunk::d2i_integer(nullptr, &q, n);
  // Success needs a value and a cursor exactly at the end of the copy. If the decoder stopped
  // early, its value is freed and the element is refused.
  if (v == nullptr || q != copy.data() + n) {
    ::ASN1_INTEGER_free(v);
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_DECODING_ERROR, *pp, *pp);
    return nullptr;
  }
  // The swap happens only after a full decode, so on failure the caller's integer and read
  // position are unchanged.
  if (a != nullptr) {
    ::ASN1_INTEGER_free(*a);
    *a = v;
  }
  *pp += n;
  return v;
}

::ASN1_INTEGER* d2i_require(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  return d2i_tagged_int(a, pp, length, 0);
}
::ASN1_INTEGER* d2i_inhibit(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  return d2i_tagged_int(a, pp, length, 1);
}

// Stores v in the slot, reusing the integer already there or making a new one. The slot receives a
// new integer only after the value has been set, so a failure never leaves it pointing at freed
// memory.
bool set_int(::ASN1_INTEGER** slot, long v) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* i = *slot != nullptr ? *slot : ::ASN1_INTEGER_new();
  const bool ok = i != nullptr && ::ASN1_INTEGER_set(i, v) == 1;
  ::ERR_pop_to_mark();
  if (!ok) {
    // Frees only an integer made in this call; one that was already in the slot still belongs to
    // its owner.
    if (i != *slot) ::ASN1_INTEGER_free(i);
    return false;
  }
  *slot = i;
  return true;
}

// The value as a number; false when it does not convert.
bool int_value(const ::ASN1_INTEGER* v, uint64_t* out) {
  ::ERR_set_mark();
  int64_t s = 0;
  // A number that does not fit in 64 signed bits fails here, and the printers then return 0.
  const bool ok = ::ASN1_INTEGER_get_int64(&s, v) == 1;
  ::ERR_pop_to_mark();
  *out = static_cast<uint64_t>(s);
  return ok;
}

}  // namespace

POLICY_CONSTRAINTS* POLICY_CONSTRAINTS_new() {
  // Zeroed memory means both members are absent, which is how the encoder and the printer read
  // NULL.
  auto* a = static_cast<POLICY_CONSTRAINTS*>(std::calloc(1, sizeof(POLICY_CONSTRAINTS)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_D2I_POLICY_CONSTRAINTS, ERR_R_MALLOC_FAILURE);
  return a;
}

void POLICY_CONSTRAINTS_free(POLICY_CONSTRAINTS* a) {
  if (a == nullptr) return;
  ::ASN1_INTEGER_free(a->requireExplicitPolicy);
  ::ASN1_INTEGER_free(a->inhibitPolicyMapping);
  std::free(a);
}

int i2d_POLICY_CONSTRAINTS(POLICY_CONSTRAINTS* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return v3thunk::seq(pp, [a](unsigned char** p) {
    // sum collects the content length. A NULL member adds nothing, so with both absent the content
    // is empty.
    int sum = 0;
    if (a->requireExplicitPolicy != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_bytes(a->requireExplicitPolicy, p, 0, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    if (a->inhibitPolicyMapping != nullptr &&
        !v3thunk::add(&sum, i2d_ASN1_bytes(a->inhibitPolicyMapping, p, 1, V_ASN1_CONTEXT_SPECIFIC)))
      return -1;
    return sum;
  });
}

POLICY_CONSTRAINTS* d2i_POLICY_CONSTRAINTS(POLICY_CONSTRAINTS** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_POLICY_CONSTRAINTS, pp, length);
  if (!f.open()) return nullptr;
  // Decodes into the caller's object when there is one; otherwise into a new object that is handed
  // over only on success.
  POLICY_CONSTRAINTS* ret = a != nullptr && *a != nullptr ? *a : POLICY_CONSTRAINTS_new();
  if (ret == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ::ASN1_INTEGER_free(ret->requireExplicitPolicy);  // none unless read
  // Set to NULL at once, because a failure further on may free the whole object, and a stale
  // pointer would then be freed twice.
  ret->requireExplicitPolicy = nullptr;
  ::ASN1_INTEGER_free(ret->inhibitPolicyMapping);
  ret->inhibitPolicyMapping = nullptr;
  bool ok = true;
  // Both members are optional, so a missing tag is no error and leaves the field NULL. The order
  // is fixed: [0] is tried first, then [1].
  if (f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_require, &ret->requireExplicitPolicy);
  if (ok && f.more() && f.next_is(1, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(d2i_inhibit, &ret->inhibitPolicyMapping);
  if (!ok || !f.close()) {
    // The caller's own object is not freed on failure, but its old values are already gone by
    // then.
    if (a == nullptr || *a != ret) POLICY_CONSTRAINTS_free(ret);
    return nullptr;
  }
  if (a != nullptr) *a = ret;
  f.finish(pp);
  return ret;
}

// A negative argument means "leave this member as it is", and zero is a real value. So (0, -1)
// sets requireExplicitPolicy to 0 and does not touch inhibitPolicyMapping.
int POLICY_CONSTRAINTS_set(POLICY_CONSTRAINTS* pc, long require_explicit, long inhibit_mapping) {
  if (pc == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  // With both negative there would be nothing to set, which is refused with two queued errors, the
  // general one last.
  if (require_explicit < 0 && inhibit_mapping < 0) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INTERNAL_ERROR);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  if ((require_explicit >= 0 && !set_int(&pc->requireExplicitPolicy, require_explicit)) ||
      (inhibit_mapping >= 0 && !set_int(&pc->inhibitPolicyMapping, inhibit_mapping))) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    return 0;
  }
  return 1;
}

int i2r_POLICY_CONSTRAINTS(const X509V3_EXT_METHOD*, POLICY_CONSTRAINTS* pc, ::BIO* out, int indent) {
  if (pc == nullptr) return 0;
  uint64_t v = 0;
  if (pc->requireExplicitPolicy != nullptr) {
    // A value that cannot be converted stops the printing with 0; lines already written stay in
    // the stream.
    if (!int_value(pc->requireExplicitPolicy, &v)) return 0;
    ::BIO_printf(out, "%*sRequire Explicit Policy: %lu\n", indent, "", static_cast<unsigned long>(v));
  }
  if (pc->inhibitPolicyMapping != nullptr) {
    if (!int_value(pc->inhibitPolicyMapping, &v)) return 0;
    ::BIO_printf(out, "%*sInhibit Policy Mapping:  %lu\n", indent, "", static_cast<unsigned long>(v));
  }
  return 1;
}

// ---- inhibitAnyPolicy ----

::ASN1_INTEGER* INHIBIT_ANY_POLICY_new() {
  ::ERR_set_mark();
  ::ASN1_INTEGER* v = ::ASN1_INTEGER_new();
  ::ERR_pop_to_mark();
  // May be NULL when memory is short. Nothing is queued for it, as the mark has removed
  // libcrypto's own entry.
  return v;
}

void INHIBIT_ANY_POLICY_free(::ASN1_INTEGER* a) { ::ASN1_INTEGER_free(a); }

::ASN1_INTEGER* d2i_INHIBIT_ANY_POLICY(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  // A NULL pp is turned into a NULL start, so that the check below reports it as a bad tag instead
  // of reading through it.
  const unsigned char* start = pp != nullptr ? *pp : nullptr;
  Asn1Header h;
  // inhibitAnyPolicy is a bare INTEGER with the universal tag, so it needs neither the SEQUENCE
  // frame nor the retagged copy used above.
  if (start == nullptr || !asn1_read_header(start, length, &h) || h.constructed || h.cls != V_ASN1_UNIVERSAL ||
      h.tag != V_ASN1_INTEGER) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG, start, start);
    return nullptr;
  }
  // Decoding moves a local cursor; *pp is advanced only once a value has come back.
  const unsigned char* q = start;
  ::ASN1_INTEGER* v = v3thunk::d2i_integer(a, &q, length);
  if (v == nullptr) {
    asn1_frame_error(ASN1_F_D2I_ASN1_BYTES, ASN1_R_DECODING_ERROR, start, start);
    return nullptr;
  }
  *pp = q;
  return v;
}

int i2d_INHIBIT_ANY_POLICY(::ASN1_INTEGER* a, unsigned char** pp) { return v3thunk::i2d_integer(a, pp); }

int INHIBIT_ANY_POLICY_set(::ASN1_INTEGER* v, long skip_certs) {
  // Returns 0 without queueing an error, unlike POLICY_CONSTRAINTS_set. A skip count cannot be
  // negative, while 0 is accepted.
  if (v == nullptr || skip_certs < 0) return 0;
  ::ERR_set_mark();
  const int ok = ::ASN1_INTEGER_set(v, skip_certs);
  ::ERR_pop_to_mark();
  return ok == 1 ? 1 : 0;
}

int i2r_inhibit_any(const X509V3_EXT_METHOD*, ::ASN1_INTEGER* v, ::BIO* out, int indent) {
  uint64_t n = 0;
  // The conversion runs last, after both pointers are known to be set, and nothing is printed
  // unless it succeeds.
  if (v == nullptr || out == nullptr || !int_value(v, &n)) return 0;
  ::BIO_printf(out, "%*sSkipCerts: %lu", indent, "", static_cast<unsigned long>(n));
  return 1;
}

// The entries are positional. The value has two separate members and no single string form, so it
// prints through i2r.
X509V3_EXT_METHOD v3_policy_constraints = {203,
                                           0,
                                           v3thunk::make<POLICY_CONSTRAINTS_new>,
                                           v3thunk::release<POLICY_CONSTRAINTS_free>,
                                           v3thunk::d2i<d2i_POLICY_CONSTRAINTS>,
                                           v3thunk::i2d<i2d_POLICY_CONSTRAINTS>,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           v3thunk::i2r<i2r_POLICY_CONSTRAINTS>,
                                           nullptr,
                                           nullptr,
                                           nullptr};

// The value behind this row is a plain ASN1_INTEGER, not a struct, so the create and release
// handlers are the thin wrappers above. The printed line has no line end of its own.
X509V3_EXT_METHOD v3_inhibit_anyp = {200,
                                     0,
                                     v3thunk::make<INHIBIT_ANY_POLICY_new>,
                                     v3thunk::release<INHIBIT_ANY_POLICY_free>,
                                     v3thunk::d2i<d2i_INHIBIT_ANY_POLICY>,
                                     v3thunk::i2d<i2d_INHIBIT_ANY_POLICY>,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     v3thunk::i2r<i2r_inhibit_any>,
                                     nullptr,
                                     nullptr,
                                     nullptr};

}  // namespace vorna
