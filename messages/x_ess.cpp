/*
 * Converts the ESS signing-certificate records to and from DER, and creates and frees them. A
 * signing certificate holds a list of certificate identifiers, and an identifier may hold an
 * issuer and serial number, so each encoder, decoder and free function calls the one for the
 * record nested in it. The decoders share one pattern: reuse the caller's record or make a new
 * one, read the members in order through a D2iFrame, and only after the close succeeds advance the
 * input and store the result. A failed decode frees only a record made by that same call.
 */
#include "messages/x_ess.hpp"

#include <cstdlib>

#include "core/asn1_lib.hpp"
#include "core/err.hpp"
#include "messages/p7_der.hpp"

namespace vorna {

using p7der::Sum;

namespace {

using p7der::new_record;

// D2iFrame::member is given decoders that take just (a, pp, length). These three adapters fix the
// remaining arguments of d2i_ASN1_SET: the element decoder, the element free function, and the
// SEQUENCE tag, since these lists are SEQUENCE OF and not SET OF.
Stack<ESS_CERT_ID>* d2i_ids(Stack<ESS_CERT_ID>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_ESS_CERT_ID, &ESS_CERT_ID_free, V_ASN1_SEQUENCE);
}
Stack<POLICYINFO>* d2i_policies(Stack<POLICYINFO>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_POLICYINFO, &POLICYINFO_free, V_ASN1_SEQUENCE);
}
Stack<GENERAL_NAME>* d2i_names(Stack<GENERAL_NAME>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET(a, pp, length, &vorna::d2i_GENERAL_NAME, &GENERAL_NAME_free, V_ASN1_SEQUENCE);
}

}  // namespace

// ---- IssuerSerial ----

ISSUER_SERIAL* ISSUER_SERIAL_new() { return new_record<ISSUER_SERIAL>(ASN1_F_ISSUER_SERIAL_NEW); }

void ISSUER_SERIAL_free(ISSUER_SERIAL* a) {
  // ESS_CERT_ID_free passes its optional issuer_serial here without testing it, so the null return
  // is needed.
  if (a == nullptr) return;
  stack_pop_free(a->issuer, &GENERAL_NAME_free);
  ::ASN1_INTEGER_free(a->serial);
  std::free(a);
}

int i2d_ISSUER_SERIAL(const ISSUER_SERIAL* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_ASN1_SET(a->issuer, p, &vorna::i2d_GENERAL_NAME, V_ASN1_SEQUENCE);
    s += p7der::i2d_integer(a->serial, p);
    return s.v;
  });
}

ISSUER_SERIAL* d2i_ISSUER_SERIAL(ISSUER_SERIAL** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_ISSUER_SERIAL, pp, length);
  ISSUER_SERIAL* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  // Remembers who owns ret: a record passed in through a stays the caller's even when decoding
  // fails.
  const bool made = ret == nullptr;
  if (made && (ret = ISSUER_SERIAL_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // The && chain stops at the first member that fails, so the order here is the order on the wire:
  // issuer names, then serial.
  const bool ok = f.open() && f.member(&d2i_names, &ret->issuer) && f.member(&p7der::d2i_integer, &ret->serial) &&
                  f.close();
  if (!ok) {
    if (made) ISSUER_SERIAL_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- ESSCertID / ESSCertIDv2 ----

ESS_CERT_ID* ESS_CERT_ID_new() { return new_record<ESS_CERT_ID>(ASN1_F_ESS_CERT_ID_NEW); }

void ESS_CERT_ID_free(ESS_CERT_ID* a) {
  if (a == nullptr) return;
  X509_ALGOR_free(a->hash_alg);
  vorna::ASN1_STRING_free(a->hash);
  ISSUER_SERIAL_free(a->issuer_serial);
  std::free(a);
}

int i2d_ESS_CERT_ID(const ESS_CERT_ID* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    // An absent algorithm is left out altogether; no default is written in its place, so a
    // version-1 record encodes as hash and optional issuer_serial.
    if (a->hash_alg != nullptr) s += i2d_X509_ALGOR(a->hash_alg, p);
    s += p7der::i2d_octets(a->hash, p);
    if (a->issuer_serial != nullptr) s += i2d_ISSUER_SERIAL(a->issuer_serial, p);
    return s.v;
  });
}

ESS_CERT_ID* d2i_ESS_CERT_ID(ESS_CERT_ID** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_ESS_CERT_ID, pp, length);
  ESS_CERT_ID* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = ESS_CERT_ID_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open();
  // Both optional members are SEQUENCEs, so position tells them apart: one before the OCTET STRING
  // hash is the algorithm, one after it is the issuer and serial. Input of OCTET STRING, SEQUENCE
  // therefore fills hash and issuer_serial and skips hash_alg.
  if (ok && f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL)) ok = f.member(&vorna::d2i_X509_ALGOR, &ret->hash_alg);
  ok = ok && f.member(&p7der::d2i_octets_u, &ret->hash);
  if (ok && f.more() && f.next_is(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL))
    ok = f.member(&vorna::d2i_ISSUER_SERIAL, &ret->issuer_serial);
  ok = ok && f.close();
  if (!ok) {
    if (made) ESS_CERT_ID_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- SigningCertificate / SigningCertificateV2 ----

SIGNING_CERT* SIGNING_CERT_new() { return new_record<SIGNING_CERT>(ASN1_F_SIGNING_CERT_NEW); }

void SIGNING_CERT_free(SIGNING_CERT* a) {
  if (a == nullptr) return;
  // The stacks own their elements, so each element is freed along with its stack.
  stack_pop_free(a->cert_ids, &ESS_CERT_ID_free);
  stack_pop_free(a->policy_info, &POLICYINFO_free);
  std::free(a);
}

int i2d_SIGNING_CERT(const SIGNING_CERT* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  return p7der::constructed(pp, [&](unsigned char** p) {
    Sum s;
    s += i2d_ASN1_SET(a->cert_ids, p, &vorna::i2d_ESS_CERT_ID, V_ASN1_SEQUENCE);
    // Policies whenever the stack exists, an empty one too.
    if (a->policy_info != nullptr) s += i2d_ASN1_SET(a->policy_info, p, &vorna::i2d_POLICYINFO, V_ASN1_SEQUENCE);
    return s.v;
  });
}

SIGNING_CERT* d2i_SIGNING_CERT(SIGNING_CERT** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_SIGNING_CERT, pp, length);
  SIGNING_CERT* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = SIGNING_CERT_new()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  bool ok = f.open() && f.member(&d2i_ids, &ret->cert_ids);
  // Anything left after the identifiers is decoded as the policy list; with nothing left, this
  // decode adds no policy_info.
  if (ok && f.more()) ok = f.member(&d2i_policies, &ret->policy_info);
  ok = ok && f.close();
  if (!ok) {
    if (made) SIGNING_CERT_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

}  // namespace vorna
