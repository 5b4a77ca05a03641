/*
 * Renders time-stamp structures as indented text on a BIO. The public printers check their
 * pointers, bring a given indent into range and hand over to an internal print function that
 * answers true or false. Those functions nest: a response holds status and token, a token its
 * TSTInfo and signers. The first false travels straight up through the && chains, and what was
 * written before it stays on the stream. Nothing is kept between calls, so the printers can be
 * called in any order.
 */
#include "appservices/tsp_print.hpp"

#include <cstdarg>
#include <string>
#include <vector>

#include "certmodel/t_pkey.hpp"
#include "certmodel/t_time.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/v3_prn.hpp"
#include "core/asn1_type.hpp"
#include "core/bio.hpp"
#include "messages/cms_read.hpp"

namespace vorna {

namespace {

// The cap holds for the caller's indent and not for nested parts, which add to it: a token at 80
// puts its TSTInfo at 84, the imprint at 88 and the hash rows at 96.
constexpr int kMaxIndent = 80;

// line casts the indent to size_t, where a negative value would become a huge length, so an indent
// from outside passes through here first.
int clamp(int indent) { return indent < 0 ? 0 : indent > kMaxIndent ? kMaxIndent : indent; }

// indent spaces, then the formatted text, in one write.
__attribute__((format(printf, 3, 4))) bool line(::BIO* b, int indent, const char* fmt, ...) {
  std::string text(static_cast<size_t>(indent), ' ');
  va_list ap;
  va_start(ap, fmt);
  // The first pass only measures. A va_list used by vsnprintf cannot be read again, hence the
  // second va_start before the writing pass.
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) return false;
  // The extra byte is for the NUL that vsnprintf writes, taken off again by pop_back. With indent
  // 4 and "Version: 1" plus its line feed, n is 11, the buffer 16 bytes and the text 15.
  text.resize(static_cast<size_t>(indent) + static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  std::vsnprintf(text.data() + indent, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  text.pop_back();
  return write_text(b, text.c_str());
}

// The dotted text of an object; empty when it has none.
std::string dotted(const ASN1_OBJECT* a) {
  if (a == nullptr) return {};
  char small[128];
  const int n = OBJ_obj2txt(small, sizeof small, a, 1);
  if (n <= 0) return {};
  // n is the full length even when the text was cut. Up to 127 characters fit in small with their
  // NUL; from 128 on the text is fetched again into a buffer of n + 1.
  if (n < static_cast<int>(sizeof small)) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  OBJ_obj2txt(big.data(), n + 1, a, 1);
  return std::string(big.data(), static_cast<size_t>(n));
}

// Reads the value without leaving a trace in the error queue: an INTEGER that does not fit 64 bits
// shows up as false alone, and the mark keeps entries queued earlier.
bool int64_of(const ::ASN1_INTEGER* a, int64_t* v) {
  ::ERR_set_mark();
  const int ok = ::ASN1_INTEGER_get_int64(v, a);
  ::ERR_pop_to_mark();
  return ok == 1;
}

// The value of an INTEGER that may be absent (0), or false when it is too
// large to read.
bool value_or_zero(const ::ASN1_INTEGER* a, int64_t* v) {
  *v = 0;
  return a == nullptr || int64_of(a, v);
}

// Shows the value as bytes, so a serial number or nonce too large for a machine integer still
// prints. The value 128 gives 00:80, the leading zero keeping it positive; 127 gives 7f.
bool print_integer(::BIO* b, const char* label, const ::ASN1_INTEGER* a, int indent) {
  if (!write_spaces(b, indent) || (label != nullptr && !write_text(b, label))) return false;
  if (a->length > 0) {
    const int n = tsp_integer_content(a, nullptr);
    if (n < 0) return false;
    std::vector<unsigned char> c(static_cast<size_t>(n) + 1);
    if (tsp_integer_content(a, c.data()) != n) return false;
    std::string hex;
    hex.reserve(static_cast<size_t>(n) * 3);
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
      if (i > 0) hex += ':';
      hex += kHex[c[static_cast<size_t>(i)] >> 4];
      hex += kHex[c[static_cast<size_t>(i)] & 15];
    }
    if (!write_text(b, hex.c_str())) return false;
  }
  return write_text(b, "\n");
}

bool print_version(::BIO* b, const ::ASN1_INTEGER* v, int indent) {
  if (v == nullptr) return true;
  int64_t n = -1;
  // A version that cannot be read does not end the dump, unlike an unreadable accuracy or status.
  // It becomes -1, which the cast turns into the largest unsigned long, 18446744073709551615 where
  // long has 64 bits.
  if (!int64_of(v, &n)) n = -1;
  return line(b, indent, "Version: %lu\n", static_cast<unsigned long>(n));
}

bool print_oid_line(::BIO* b, int indent, const char* label, const ASN1_OBJECT* a) {
  return line(b, indent, "%s%s\n", label, dotted(a).c_str());
}

bool print_imprint(::BIO* b, const MESSAGE_IMPRINT* mi, int indent) {
  if (!line(b, indent, "Message imprint:\n")) return false;
  if (mi->hash_algorithm != nullptr && !print_oid_line(b, indent + 4, "Hash algorithm: ", mi->hash_algorithm->algorithm))
    return false;
  if (mi->hashed_message != nullptr) {
    if (!line(b, indent + 4, "Hashed message: ")) return false;
    const ::ASN1_STRING* h = mi->hashed_message;
    for (int i = 0; i < h->length; ++i) {
      // The line feed comes before each row, so the first one also ends the label's line. A
      // 20-byte hash takes two rows, bytes 0 to 15 and 16 to 19; only the very last byte is
      // followed by a space and not by ':'.
      if (i % 16 == 0 && (!write_text(b, "\n") || !write_spaces(b, indent + 8))) return false;
      if (!write_fmt(b, "%02x%c", h->data[i], i + 1 < h->length ? ':' : ' ')) return false;
    }
    if (!write_text(b, "\n")) return false;
  }
  return true;
}

// The value of one extension rendered apart from the caller's stream, so
// that a value that does not print is told from a refused write.
bool print_extension_value(::BIO* b, X509_EXTENSION* ext) {
  ::BIO* mem = ::BIO_new(vorna::BIO_s_mem());
  if (mem == nullptr) return false;
  const int ok = vorna::X509V3_EXT_print(mem, ext, 0, 16);
  char* text = nullptr;
  // text points into the memory stream's own buffer, so the write to b has to come before
  // BIO_free. An empty rendering counts as written.
  const long n = ::BIO_ctrl(mem, BIO_CTRL_INFO, 0, &text);
  bool written = n <= 0 || ::BIO_write(b, text, static_cast<int>(n)) == static_cast<int>(n);
  ::BIO_free(mem);
  // ok of 0 means the value could not be rendered, which does not end the dump: the value is
  // printed as a plain string, after whatever X509V3_EXT_print had already produced.
  if (written && ok == 0) written = write_spaces(b, 12) && vorna::ASN1_STRING_print(b, ext->value) == 1;
  return written;
}

// The header at 4 spaces whatever the indent, then each extension.
bool print_extensions(::BIO* b, const Stack<X509_EXTENSION>* exts) {
  const int n = stack_num(exts);
  if (n == 0) return true;
  if (!line(b, 4, "X509v3 extensions:\n")) return false;
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = stack_value(exts, i);
    if (!write_spaces(b, 8) || vorna::i2a_ASN1_OBJECT(b, ext->object) <= 0 ||
        !write_fmt(b, ": %s\n", ext->critical ? "critical" : "") || !print_extension_value(b, ext) ||
        !write_text(b, "\n"))
      return false;
  }
  return true;
}

bool print_accuracy(::BIO* b, const ACCURACY* acc, int indent) {
  int64_t secs = 0, millis = 0, micros = 0;
  if (!value_or_zero(acc->seconds, &secs) || !value_or_zero(acc->millis, &millis) ||
      !value_or_zero(acc->micros, &micros))
    return false;
  if (millis < 0 || millis > 999 || micros < 0 || micros > 999) return false;
  if (!line(b, indent, "Accuracy: %lld", static_cast<long long>(secs))) return false;
  // Millis are printed, even as 000, whenever micros follow, since each fills three decimal
  // places: 1 second and 5 micros give 1.000005, 1 second and 500 millis give 1.500, 2 seconds
  // alone give 2.
  if ((millis != 0 || micros != 0) && !write_fmt(b, ".%03i", static_cast<int>(millis))) return false;
  if (micros != 0 && !write_fmt(b, "%03i", static_cast<int>(micros))) return false;
  return write_text(b, " sec\n");
}

bool print_tsa(::BIO* b, const GENERAL_NAME* tsa, int indent) {
  if (!line(b, indent, "Time-stamping authority:\n")) return false;
  // Another kind of name is not written out and leaves the heading with an empty line below it.
  if (tsa->type == GEN_DIRNAME && (!line(b, indent + 4, "DirName: ") || vorna::X509_NAME_print(b, tsa->d.dirn, 0) != 1))
    return false;
  return write_text(b, "\n");
}

bool print_tst(::BIO* b, const TST_INFO* tst, int indent) {
  const int in = indent + 4;
  if (!line(b, indent, "TST info:\n") || !print_version(b, tst->version, in)) return false;
  if (tst->policy != nullptr && !print_oid_line(b, in, "Policy: ", tst->policy)) return false;
  if (tst->message_imprint != nullptr && !print_imprint(b, tst->message_imprint, in)) return false;
  if (tst->serial_number != nullptr && !print_integer(b, "Serial number: ", tst->serial_number, in)) return false;
  if (tst->gen_time != nullptr &&
      (!line(b, in, "Time: ") || vorna::ASN1_GENERALIZEDTIME_print_ex(b, tst->gen_time) != 1 || !write_text(b, "\n")))
    return false;
  if (tst->accuracy != nullptr && !print_accuracy(b, tst->accuracy, in)) return false;
  // FALSE is the default of this field in the encoding, so only a set flag gets a line.
  if (tst->ordering != 0 && !line(b, in, "Ordering: TRUE\n")) return false;
  if (tst->nonce != nullptr && !print_integer(b, "Nonce: ", tst->nonce, in)) return false;
  if (tst->tsa != nullptr && !print_tsa(b, tst->tsa, in)) return false;
  return print_extensions(b, tst->extensions);
}

bool print_signer(::BIO* b, const PKCS7_SIGNER_INFO* si, int indent) {
  const int in = indent + 4;
  if (!line(b, indent, "Signer info:\n") || !print_version(b, si->version, in)) return false;
  if (const PKCS7_ISSUER_AND_SERIAL* ias = si->issuer_and_serial) {
    if (ias->issuer != nullptr &&
        (!line(b, in, "Issuer: ") || vorna::X509_NAME_print(b, ias->issuer, 0) != 1 || !write_text(b, "\n")))
      return false;
    if (ias->serial != nullptr && !print_integer(b, "Serial number: ", ias->serial, in)) return false;
  }
  if (si->digest_alg != nullptr && !print_oid_line(b, in, "Digest algorithm: ", si->digest_alg->algorithm))
    return false;
  if (si->digest_enc_alg != nullptr &&
      !print_oid_line(b, in, "Public key algorithm: ", si->digest_enc_alg->algorithm))
    return false;
  return true;
}

bool print_token(::BIO* b, const TIME_STAMP_TOKEN* token, int indent) {
  if (!line(b, indent, "Time-stamp token:\n")) return false;
  if (token->content != nullptr && !print_tst(b, token->content, indent + 4)) return false;
  // A token that was filled but not signed has no message yet; its TSTInfo is then the whole dump.
  if (token->message == nullptr) return true;
  const int n = CMS_get_signer_info_num(token->message);
  if (n < 0) return false;
  for (int i = 0; i < n; ++i) {
    const PKCS7_SIGNER_INFO* si = CMS_get_signer_info(token->message, i);
    if (si == nullptr || !print_signer(b, si, indent + 4)) return false;
  }
  return true;
}

// Indexed by the status value, so the order is fixed and the range test in print_status has to
// grow with the list: 2 gives "rejection", 5 the last name.
constexpr const char* kStatusNames[] = {"granted",           "grantedWithMods",       "rejection", "waiting",
                                        "revocationWarning", "revocationNotification"};

struct FailBit {
  const char* name;
  // Position in the BIT STRING, which ASN.1 counts from the top bit of the first byte: bit 14 is
  // mask 02 of the second byte.
  int bit;
};
// A bit that is set in a response but has no entry here is not printed.
constexpr FailBit kFailBits[] = {
    {"badAlg", 0},
    {"badRequest", 2},
    {"badDataFormat", 5},
    {"timeNotAvailable", 14},
    {"unacceptedPolicy", 15},
    {"unacceptedExtension", 16},
    {"addInfoNotAvailable", 17},
    {"systemFailure", 25},
};

bool print_status(::BIO* b, const PKI_STATUS_INFO* si) {
  if (!line(b, 4, "Status info:\n")) return false;
  if (si->status != nullptr) {
    int64_t st = 0;
    if (!int64_of(si->status, &st)) return false;
    if (!line(b, 8, "Status: %lld", static_cast<long long>(st))) return false;
    // A status outside the table still prints as a number: 2 gives "Status: 2 (rejection)", 9
    // gives "Status: 9".
    if (st >= 0 && st <= 5 && !write_fmt(b, " (%s)", kStatusNames[st])) return false;
    if (!write_text(b, "\n")) return false;
  }
  const int n = stack_num(si->status_strings);
  if (n > 0) {
    if (!line(b, 8, "Free text:\n")) return false;
    for (int i = 0; i < n; ++i) {
      const ::ASN1_STRING* s = stack_value(si->status_strings, i);
      if (!write_spaces(b, 12) || BIO_write_asn1_string(b, s->type, s->data, s->length) != 1 || !write_text(b, "\n"))
        return false;
    }
  }
  if (si->fail_info != nullptr) {
    if (!line(b, 8, "Failure info: ")) return false;
    for (const FailBit& f : kFailBits)
      if (::ASN1_BIT_STRING_get_bit(si->fail_info, f.bit) == 1 && !write_fmt(b, "%s(%i) ", f.name, f.bit))
        return false;
    if (!write_text(b, "\n")) return false;
  }
  return true;
}

bool print_resp(::BIO* b, const TIME_STAMP_RESP* resp) {
  if (!write_text(b, "Time-stamping response:\n")) return false;
  if (resp->status != nullptr && !print_status(b, resp->status)) return false;
  // The parsed token is printed, not the DER in resp->token. TIME_STAMP_RESP_decode fills it while
  // TIME_STAMP_RESP_set_token leaves it alone, so a response built with that setter shows its
  // status only.
  if (resp->decoded != nullptr && resp->decoded->content != nullptr && !print_token(b, resp->decoded, 4)) return false;
  return true;
}

bool print_req(::BIO* b, const TIME_STAMP_REQ* req) {
  if (!write_text(b, "Time-stamping request:\n") || !print_version(b, req->version, 4)) return false;
  if (req->message_imprint != nullptr && !print_imprint(b, req->message_imprint, 4)) return false;
  if (req->policy != nullptr && !print_oid_line(b, 4, "Policy: ", req->policy)) return false;
  if (req->nonce != nullptr && !print_integer(b, "Nonce: ", req->nonce, 4)) return false;
  if (req->cert_req != 0 && !line(b, 4, "Certificate request: TRUE\n")) return false;
  return print_extensions(b, req->extensions);
}

// Runs print on a file stream over fp that leaves fp open.
template <class F>
int on_file(FILE* fp, F print) {
  if (fp == nullptr) return 0;
  ::BIO* b = vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) return 0;
  const int r = print(b);
  ::BIO_free(b);
  return r;
}

}  // namespace

int ASN1_INTEGER_print_bio(::BIO* bio, const char* label, const ::ASN1_INTEGER* a, int indent) {
  if (bio == nullptr || a == nullptr) return 0;
  return print_integer(bio, label, a, clamp(indent)) ? 1 : 0;
}

int MESSAGE_IMPRINT_print(::BIO* bio, const MESSAGE_IMPRINT* mi, int indent) {
  if (bio == nullptr || mi == nullptr) return 0;
  return print_imprint(bio, mi, clamp(indent)) ? 1 : 0;
}

int TST_INFO_print(::BIO* bio, const TST_INFO* tst, int indent) {
  if (bio == nullptr || tst == nullptr) return 0;
  return print_tst(bio, tst, clamp(indent)) ? 1 : 0;
}

int TST_INFO_print_fp(FILE* fp, const TST_INFO* tst, int indent) {
  return on_file(fp, [&](::BIO* b) { return TST_INFO_print(b, tst, indent); });
}

int TIME_STAMP_REQ_print(::BIO* bio, const TIME_STAMP_REQ* req) {
  if (bio == nullptr || req == nullptr) return 0;
  return print_req(bio, req) ? 1 : 0;
}

int TIME_STAMP_REQ_print_fp(FILE* fp, const TIME_STAMP_REQ* req) {
  return on_file(fp, [&](::BIO* b) { return TIME_STAMP_REQ_print(b, req); });
}

int PKCS7_SIGNER_INFO_print(::BIO* bio, const PKCS7_SIGNER_INFO* si, int indent) {
  if (bio == nullptr || si == nullptr) return 0;
  return print_signer(bio, si, clamp(indent)) ? 1 : 0;
}

int PKCS7_SIGNER_INFO_print_fp(FILE* fp, const PKCS7_SIGNER_INFO* si, int indent) {
  return on_file(fp, [&](::BIO* b) { return PKCS7_SIGNER_INFO_print(b, si, indent); });
}

int TIME_STAMP_TOKEN_print(::BIO* bio, const TIME_STAMP_TOKEN* token, int indent) {
  if (bio == nullptr || token == nullptr) return 0;
  return print_token(bio, token, clamp(indent)) ? 1 : 0;
}

int TIME_STAMP_TOKEN_print_fp(FILE* fp, const TIME_STAMP_TOKEN* token, int indent) {
  return on_file(fp, [&](::BIO* b) { return TIME_STAMP_TOKEN_print(b, token, indent); });
}

int TIME_STAMP_RESP_print(::BIO* bio, const TIME_STAMP_RESP* resp) {
  if (bio == nullptr || resp == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_RESP_PRINT, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  return print_resp(bio, resp) ? 1 : 0;
}

int TIME_STAMP_RESP_print_fp(FILE* fp, const TIME_STAMP_RESP* resp) {
  // Does not go through on_file, where a NULL stream and a failed BIO give the same bare 0; here
  // each has its own error. With the arguments checked, print_resp can be called directly.
  if (fp == nullptr || resp == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_RESP_PRINT_FP, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ::BIO* b = vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  if (b == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_RESP_PRINT_FP, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  const int r = print_resp(b, resp) ? 1 : 0;
  ::BIO_free(b);
  return r;
}

}  // namespace vorna
