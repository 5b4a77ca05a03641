/*
 * Writes certificates, certificate requests and revocation lists to a BIO as indented text, field
 * after field, so a failure leaves the part already printed in the output. The three main printers
 * walk the decoded structures and pass names, times, extensions, keys and signatures to helpers
 * that return nonzero on success, which lets the calls chain and stop at a failure. They report
 * that failure differently: 0 for a certificate, 0 with one error entry for a request, and 1
 * regardless for a CRL. The _fp functions run the same printers over a FILE.
 */
#include "certmodel/t_x509.hpp"

#include <string>
#include <vector>

#include "certmodel/t_pkey.hpp"
#include "certmodel/t_time.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/v3_prn.hpp"
#include "core/asn1_type.hpp"
#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/obj.hpp"
#include "core/x509_attrib.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

// These NIDs pick the special layouts in print_attr_value; attributes with another NID print as
// plain strings.
constexpr int kNidExtReq = 253;
constexpr int kNidMsExtReq = 257;
constexpr int kNidSigningTime = 52;

// Folds the content bytes, most significant first: 01 02 gives 1 * 256 + 2 = 258. NULL or empty
// content gives 0. The sign is not applied, and leading bytes that do not fit are shifted out,
// which is why X509_print checks the length of a serial before calling this.
long integer_value(const ::ASN1_INTEGER* a) {
  unsigned long v = 0;
  for (int i = 0; a != nullptr && i < a->length; ++i) v = (v << 8) | a->data[i];
  return static_cast<long>(v);
}

// The sign is kept in the type, while the content bytes hold the magnitude, so callers print "-"
// and the number separately.
bool negative(const ::ASN1_INTEGER* a) { return a != nullptr && a->type == V_ASN1_NEG_INTEGER; }

int print_extensions(::BIO* bp, Stack<X509_EXTENSION>* exts) {
  for (int i = 0, n = stack_num(exts); i < n; ++i) {
    X509_EXTENSION* ext = stack_value(exts, i);
    if (!write_spaces(bp, 12) || i2a_ASN1_OBJECT(bp, ext->object) < 0 ||
        !write_fmt(bp, ": %s\n", ext->critical ? "critical" : ""))
      return 0;
    // A value that the extension's own printer cannot show is not an error: its raw content is
    // printed instead, and the loop goes on to the next extension.
    if (!X509V3_EXT_print(bp, ext, 0, 16)) {
      if (!write_spaces(bp, 16) || !vorna::ASN1_STRING_print(bp, ext->value)) return 0;
    }
    if (!write_text(bp, "\n")) return 0;
  }
  return 1;
}

// "%12sPublic Key Algorithm: ..." and the key, or the lines of a key that
// does not decode followed by the error queue.
int print_pubkey_section(::BIO* bp, X509_PUBKEY* pub) {
  const X509_ALGOR* alg = pub != nullptr ? pub->algor : nullptr;
  if (!write_fmt(bp, "%12sPublic Key Algorithm: %s (%s)\n", "", algor_long_name(alg, "UNKNOWN"),
                 algor_dotted(alg).c_str()))
    return 0;
  EVP_PKEY* key = pub != nullptr ? X509_PUBKEY_get(pub) : nullptr;
  // A key that does not decode still returns 1, so the caller continues with the fields after it.
  if (key == nullptr) {
    if (!write_fmt(bp, "%12sUnable to load Public Key\n", "")) return 0;
    vorna::ERR_print_errors(bp);
    return 1;
  }
  const int r = print_pkey_block(bp, key, 12, 16, "ECGOST Public Key:");
  // The key from X509_PUBKEY_get is released here, whether or not printing it succeeded.
  EVP_PKEY_free(key);
  return r;
}

// Turns four-byte characters into single bytes: 00 00 00 41 00 00 00 42 becomes "AB". The
// conversion is all or nothing: a length that is no multiple of 4, or one character above 0xFF,
// returns the content unchanged.
std::string universal_narrowed(const ::ASN1_STRING* s) {
  std::string out;
  if (s->length % 4 != 0) return std::string(reinterpret_cast<const char*>(s->data), s->length);
  for (int i = 0; i < s->length; i += 4) {
    if (s->data[i] != 0 || s->data[i + 1] != 0 || s->data[i + 2] != 0)
      return std::string(reinterpret_cast<const char*>(s->data), s->length);
    out += static_cast<char>(s->data[i + 3]);
  }
  return out;
}

// One value of a request attribute; 0 with the reason of the failure.
int print_attr_value(::BIO* bp, int nid, const ASN1_TYPE* v, int* reason) {
  // BOOLEAN, OBJECT and NULL values do not carry a string, so s stays NULL for them and the
  // branches below test s before reading it.
  const ::ASN1_STRING* s = v != nullptr && v->type != V_ASN1_BOOLEAN && v->type != V_ASN1_OBJECT &&
                                   v->type != V_ASN1_NULL
                               ? v->value.asn1_string
                               : nullptr;
  *reason = PRINT_R_BUF_LIB;
  if (nid == kNidExtReq || nid == kNidMsExtReq) {
    if (!write_text(bp, ":\n")) return 0;
    // The decoder advances the cursor it is given, so it gets a local copy of the pointer and the
    // attribute keeps its own.
    const unsigned char* p = s != nullptr ? s->data : nullptr;
    X509_EXTENSIONS* exts = p != nullptr ? d2i_X509_EXTENSIONS(nullptr, &p, s->length) : nullptr;
    if (exts == nullptr) {
      *reason = PRINT_R_ASN1_LIB;
      return 0;
    }
    // From here on a failure comes from printing, not decoding, so the reason stays
    // PRINT_R_BUF_LIB. The loop ends through ok instead of a return so that exts is freed on both
    // outcomes.
    bool ok = true;
    for (int i = 0, n = stack_num(exts); ok && i < n; ++i) ok = X509_EXTENSION_print(bp, stack_value(exts, i), 16);
    X509_EXTENSIONS_free(exts);
    return ok ? 1 : 0;
  }
  if (nid == kNidSigningTime) {
    if (!write_text(bp, ":\n") || !write_spaces(bp, 16)) return 0;
    if (s == nullptr || !vorna::ASN1_UTCTIME_print(bp, s)) {
      *reason = PRINT_R_ASN1_LIB;
      return 0;
    }
    return write_text(bp, "\n");
  }
  if (!write_text(bp, ": ")) return 0;
  // A value without string content leaves nothing after the colon and counts as printed.
  if (s == nullptr || s->length <= 0) return 1;
  int ok;
  if (s->type == V_ASN1_UNIVERSALSTRING) {
    // Narrowed in a copy; still printed under its own type, so as hex.
    const std::string b = universal_narrowed(s);
    ok = BIO_write_asn1_string(bp, s->type, reinterpret_cast<const unsigned char*>(b.data()),
                               static_cast<int>(b.size()));
  } else {
    ok = BIO_write_asn1_string(bp, s->type, s->data, s->length);
  }
  if (!ok) {
    *reason = PRINT_R_BIO_LIB;
    return 0;
  }
  return write_text(bp, "\n");
}

int print_attributes(::BIO* bp, const X509_REQ_INFO* ri, int* reason) {
  *reason = PRINT_R_BUF_LIB;
  if (!write_fmt(bp, "%8sAttributes:\n", "")) return 0;
  const int n = stack_num(ri->attributes);
  // With no attributes to list, req_kludge equal to 1 prints nothing further, and any other
  // setting prints the "a0:00" line. Both are successes.
  if (n <= 0) return ri->req_kludge == 1 || write_fmt(bp, "%12sa0:00\n", "");
  for (int i = 0; i < n; ++i) {
    const X509_ATTRIBUTE* a = stack_value(ri->attributes, i);
    if (!write_spaces(bp, 12) || i2a_ASN1_OBJECT(bp, a->object) < 0) return 0;
    const int nid = OBJ_obj2nid(a->object);
    // An attribute holds either one bare value or a set of values. In a set the name is printed
    // once and the values follow it one by one; an absent single value is skipped.
    if (a->single) {
      if (a->value.single != nullptr && !print_attr_value(bp, nid, a->value.single, reason)) return 0;
    } else {
      for (int k = 0, m = stack_num(a->value.set); k < m; ++k)
        if (!print_attr_value(bp, nid, stack_value(a->value.set, k), reason)) return 0;
    }
  }
  return 1;
}

// The qualified name matters: BIO and ASN1_TIME are global types, so an unqualified call would
// also find libcrypto's function of the same name.
int time_line(::BIO* bp, const ::ASN1_TIME* t) { return vorna::ASN1_TIME_print(bp, t); }

}  // namespace

// A missing algorithm, NID 0 and a NID without a long name all end in `unknown`, so the result is
// NULL just when the caller passes NULL there.
const char* algor_long_name(const X509_ALGOR* a, const char* unknown) {
  const int nid = a != nullptr && a->algorithm != nullptr ? OBJ_obj2nid(a->algorithm) : 0;
  const char* ln = nid != 0 ? OBJ_nid2ln(nid) : nullptr;
  return ln != nullptr ? ln : unknown;
}

std::string algor_dotted(const X509_ALGOR* a) {
  // The buffer starts as an empty string, which is what a missing algorithm returns. The final
  // argument 1 asks for the numeric form even when the OID has a name.
  char buf[256] = "";
  if (a != nullptr && a->algorithm != nullptr) OBJ_obj2txt(buf, sizeof buf, a->algorithm, 1);
  return buf;
}

// The key type decides which member of key->key is read, so a new case must pair its type with the
// member that type really fills. "%*s" with an empty string writes `heading` spaces. An unlisted
// type prints a heading alone and still succeeds.
int print_pkey_block(::BIO* bp, EVP_PKEY* key, int heading, int indent, const char* ecgost_heading) {
  switch (key->type) {
    case 6: {
      // RSA_get0_key lends the modulus, which stays owned by the key and must not be freed. A key
      // without one is shown as 0 bit.
      const ::BIGNUM* n = nullptr;
      ::RSA_get0_key(key->key.rsa, &n, nullptr, nullptr);
      return write_fmt(bp, "%*sRSA Public Key: (%d bit)\n", heading, "", n != nullptr ? ::BN_num_bits(n) : 0) &&
             vorna::RSA_print(bp, key->key.rsa, indent);
    }
    case 116:
      return write_fmt(bp, "%*sDSA Public Key:\n", heading, "") && vorna::DSA_print(bp, key->key.dsa, indent);
    case 177:
      return write_fmt(bp, "%*sR3410 Public Key:\n", heading, "") && R3410_print(bp, key->key.gosts, indent);
    case 272:
      return write_fmt(bp, "%*sPublic Key:\n", heading, "") && CP_R3410_print(bp, key->key.gosts, indent);
    case 181:
      return write_fmt(bp, "%*s%s\n", heading, "", ecgost_heading) && ECGOST_print(bp, key->key.ecgost, indent);
    case 271:
    case 388:
    case 389:
      return write_fmt(bp, "%*sPublic Key:\n", heading, "") && CP_ECGOST_print(bp, key->key.ecgost, indent);
    default:
      return write_fmt(bp, "%*sUnknown Public Key:\n", heading, "");
  }
}

// The first pass, i = 0, writes the line break that ends the caller's "Signature Algorithm" line,
// so callers leave that line open. With 20 bytes there are two rows, 18 and 2 bytes, and the colon
// after byte 18 stays at the end of the first row. A NULL signature gives just the closing line
// break.
int print_signature_bytes(::BIO* bp, const ::ASN1_STRING* sig, int indent) {
  const int n = sig != nullptr ? sig->length : 0;
  for (int i = 0; i < n; ++i) {
    if (i % 18 == 0 && (!write_text(bp, "\n") || !write_spaces(bp, indent))) return 0;
    if (!write_fmt(bp, "%02x%s", sig->data[i], i + 1 < n ? ":" : "")) return 0;
  }
  return write_text(bp, "\n");
}

// Prints the whole content at any length, so 01 00 appears as "01:00" and not as 256. Empty
// content prints no digits and succeeds.
int BIO_print_ASN1_INTEGER(::BIO* bp, const ::ASN1_INTEGER* a) {
  if (bp == nullptr || a == nullptr) return 0;
  if (!write_text(bp, negative(a) ? "-" : "")) return 0;
  for (int i = 0; i < a->length; ++i)
    if (!write_fmt(bp, "%02x%s", a->data[i], i + 1 < a->length ? ":" : "")) return 0;
  return 1;
}

int X509_print(::BIO* bp, X509* x) {
  if (bp == nullptr || x == nullptr || x->cert_info == nullptr) return 0;
  try {
    const X509_CINF* ci = x->cert_info;
    const long version = integer_value(ci->version);
    // The encoded version counts from zero, so a stored 2 prints as "3 (0x2)". An absent version
    // reads as 0 and prints as "1 (0x0)".
    if (!write_text(bp, "Certificate:\n    Data:\n") ||
        !write_fmt(bp, "%8sVersion: %lu (0x%lx)\n", "", static_cast<unsigned long>(version + 1),
                   static_cast<unsigned long>(version)) ||
        !write_text(bp, "        Serial Number:"))
      return 0;
    const ::ASN1_INTEGER* sn = ci->serialNumber;
    const char* minus = negative(sn) ? "-" : "";
    // Up to four bytes always fit an unsigned long, so such a serial prints as a number: 01 00
    // gives "256 (0x100)". Longer ones go to the next line as hex bytes, where the last byte is
    // followed by the line break instead of a colon.
    if (sn != nullptr && sn->length <= 4) {
      const unsigned long v = static_cast<unsigned long>(integer_value(sn));
      if (!write_fmt(bp, " %s%lu (%s0x%lx)\n", minus, v, minus, v)) return 0;
    } else {
      if (!write_fmt(bp, "\n%12s%s", "", minus)) return 0;
      for (int i = 0; sn != nullptr && i < sn->length; ++i)
        if (!write_fmt(bp, "%02x%c", sn->data[i], i + 1 < sn->length ? ':' : '\n')) return 0;
    }
    // The || chain runs the writes in layout order and leaves at the first that fails, so
    // reordering the operands reorders the output. This algorithm comes from the signed part; the
    // one printed before the signature bytes comes from the outer structure.
    if (!write_fmt(bp, "%8sSignature Algorithm: %s (%s)\n", "", algor_long_name(ci->signature, "UNKNOWN"),
                   algor_dotted(ci->signature).c_str()) ||
        !write_text(bp, "        Issuer: ") || !X509_NAME_print(bp, ci->issuer, 0) ||
        !write_text(bp, "\n        Validity\n            Not Before: ") ||
        !time_line(bp, ci->validity != nullptr ? ci->validity->notBefore : nullptr) ||
        !write_text(bp, "\n            Not After : ") ||
        !time_line(bp, ci->validity != nullptr ? ci->validity->notAfter : nullptr) ||
        !write_text(bp, "\n        Subject: ") || !X509_NAME_print(bp, ci->subject, 0) ||
        !write_text(bp, "\n        Subject Public Key Info:\n") || !print_pubkey_section(bp, ci->key))
      return 0;
    // The heading is written just when there is an extension to put under it.
    if (stack_num(ci->extensions) > 0 &&
        (!write_fmt(bp, "%8sX509v3 extensions:\n", "") || !print_extensions(bp, ci->extensions)))
      return 0;
    return write_fmt(bp, "%4sSignature Algorithm: %s (%s)", "", algor_long_name(x->sig_alg, "UNKNOWN"),
                     algor_dotted(x->sig_alg).c_str()) &&
                   print_signature_bytes(bp, x->signature, 8)
               ? 1
               : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int X509_REQ_print(::BIO* bp, X509_REQ* req) {
  if (bp == nullptr || req == nullptr || req->req_info == nullptr) return 0;
  // The reason follows the step in progress, so the single error entry at the end names the kind
  // of failure. Just print_attributes changes it to something other than a write failure.
  int reason = PRINT_R_BUF_LIB;
  bool ok = false;
  try {
    const X509_REQ_INFO* ri = req->req_info;
    const char* minus = negative(ri->version) ? "-" : "";
    const unsigned long v = static_cast<unsigned long>(integer_value(ri->version));
    // Unlike a certificate, the request shows its version as stored, without adding one: 0 prints
    // as "0 (0x0)".
    ok = write_text(bp, "Certificate Request:\n") && write_fmt(bp, "%4sData:\n", "") &&
         write_fmt(bp, "%8sVersion: %s%lu (%s0x%lx)\n", "", minus, v, minus, v) &&
         write_fmt(bp, "%8sSubject: ", "") && X509_NAME_print(bp, ri->subject, 0) &&
         write_fmt(bp, "\n%8sSubject Public Key Info:\n", "") && print_pubkey_section(bp, ri->pubkey);
    ok = ok && print_attributes(bp, ri, &reason);
    // What follows can fail in writing alone, so the reason goes back to the write failure.
    if (ok) reason = PRINT_R_BUF_LIB;
    ok = ok &&
         write_fmt(bp, "%4sSignature Algorithm: %s (%s)", "", algor_long_name(req->sig_alg, "UNKNOWN"),
                   algor_dotted(req->sig_alg).c_str()) &&
         print_signature_bytes(bp, req->signature, 8);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) VORNA_ERR(ERR_LIB_X509, X509_F_X509_REQ_PRINT, reason);
  return ok ? 1 : 0;
}

int X509_CRL_print(::BIO* bp, X509_CRL* crl) {
  if (bp == nullptr || crl == nullptr || crl->crl == nullptr) return 1;
  try {
    const X509_CRL_INFO* ci = crl->crl;
    const long version = integer_value(ci->version);
    if (!write_text(bp, "Certificate Revocation List (CRL):\n") ||
        !write_fmt(bp, "%8sVersion %lu (0x%lx)\n", "", static_cast<unsigned long>(version + 1),
                   static_cast<unsigned long>(version)) ||
        !write_fmt(bp, "%8sSignature Algorithm: %s (%s)\n", "", algor_long_name(crl->sig_alg, "NONE"),
                   algor_dotted(crl->sig_alg).c_str()) ||
        !write_fmt(bp, "%8sIssuer: ", "") || !X509_NAME_print(bp, ci->issuer, 0) || !write_text(bp, "\n") ||
        !write_fmt(bp, "%8sLast Update: ", ""))
      return 1;
    // The result of printing a time is ignored here and below, so a time that cannot be shown does
    // not end the dump.
    time_line(bp, ci->lastUpdate);
    if (!write_fmt(bp, "\n%8sNext Update: ", "")) return 1;
    // nextUpdate is optional in a CRL; its absence is spelled out as NONE.
    if (ci->nextUpdate != nullptr) time_line(bp, ci->nextUpdate);
    else write_text(bp, "NONE");
    if (!write_text(bp, "\n")) return 1;
    if (stack_num(ci->extensions) > 0 &&
        (!write_fmt(bp, "%8sCRL extensions:\n", "") || !print_extensions(bp, ci->extensions)))
      return 1;
    const int n = stack_num(ci->revoked);
    // Both formats take the same empty argument for their padding, so the choice can be made
    // inside the call.
    if (!write_fmt(bp, n > 0 ? "%4sRevoked Certificates:\n" : "%4sNo Revoked Certificates.\n", "")) return 1;
    for (int i = 0; i < n; ++i) {
      const X509_REVOKED* r = stack_value(ci->revoked, i);
      // A revoked serial is shown as hex bytes whatever its length, without the short decimal form
      // that X509_print uses.
      if (!write_fmt(bp, "%8sSerial Number: ", "") || !BIO_print_ASN1_INTEGER(bp, r->serialNumber) ||
          !write_fmt(bp, "\n%8sRevocation Date: ", ""))
        return 1;
      time_line(bp, r->revocationDate);
      if (!write_text(bp, "\n")) return 1;
      if (stack_num(r->extensions) > 0 &&
          (!write_fmt(bp, "%8sCRL Entry Extensions:\n", "") || !print_extensions(bp, r->extensions)))
        return 1;
    }
    if (write_fmt(bp, "    Signature Algorithm: %s (%s)", algor_long_name(crl->sig_alg, "UNKNOWN"),
                  algor_dotted(crl->sig_alg).c_str()))
      print_signature_bytes(bp, crl->signature, 8);
  } catch (const std::bad_alloc&) {
  }
  // Reached after a full dump, a failed signature line or an exhausted memory alike; the caller
  // cannot tell them apart by the result.
  return 1;
}

// print_to_file supplies the BIO over fp and the lambda passes on the printer's own result.
int X509_print_fp(FILE* fp, X509* x) {
  return print_to_file(fp, ERR_LIB_X509, X509_F_X509_PRINT_FP, [&](::BIO* b) { return vorna::X509_print(b, x); });
}
int X509_REQ_print_fp(FILE* fp, X509_REQ* req) {
  return print_to_file(fp, ERR_LIB_X509, X509_F_X509_REQ_PRINT_FP,
                       [&](::BIO* b) { return vorna::X509_REQ_print(b, req); });
}
int X509_CRL_print_fp(FILE* fp, X509_CRL* crl) {
  return print_to_file(fp, ERR_LIB_X509, X509_F_X509_PRINT_FP,
                       [&](::BIO* b) { return vorna::X509_CRL_print(b, crl); });
}
int X509_NAME_print_fp(FILE* fp, const X509_NAME* name) {
  return print_to_file(fp, ERR_LIB_X509, X509_F_X509_PRINT_FP,
                       [&](::BIO* b) { return X509_NAME_print(b, name, 0); });
}

}  // namespace vorna
