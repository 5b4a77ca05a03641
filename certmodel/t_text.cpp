/*
 * Renders names, times, integers, algorithm identifiers and parts of a certificate as text, DER or
 * raw bytes. Stream printers run through collect, which captures their output from a memory stream
 * in a string. A result then leaves by copy_out into the caller's buffer or by to_buffer as a new
 * BUFFER. The three certificate blocks share block, which checks the view and discards errors
 * queued while the body runs.
 */
#include "certmodel/t_text.hpp"

#include <cstring>
#include <ctime>
#include <string>

#include "certmodel/t_pkey.hpp"
#include "certmodel/t_time.hpp"
#include "certmodel/t_x509.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/v3_prn.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/a_time.hpp"
#include "core/asn1_type.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "certmodel/cadb_v3ext.hpp"
#include "core/obj.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace vorna {

namespace {

constexpr int kLibCadb = 66;

int bad(int func) {
  VORNA_ERR(kLibCadb, func, ERR_R_INTERNAL_ERROR);
  return 0;
}

// On entry *len is the room in buf, on return the size of the result. With 20 bytes to deliver and
// *len 16, it stores 20, leaves buf untouched and returns 0 without queuing an error, so the
// caller can enlarge the buffer and call again.
int copy_out(const std::string& bytes, unsigned char* buf, int* len) {
  const int n = static_cast<int>(bytes.size());
  if (buf == nullptr) {
    *len = n;
    return 1;
  }
  if (*len < n) {
    *len = n;
    return 0;
  }
  if (n > 0) std::memcpy(buf, bytes.data(), bytes.size());
  *len = n;
  return 1;
}

// BIO_CTRL_INFO yields a pointer into the stream's own memory, so the bytes must be copied before
// collect frees the stream.
std::string bio_text(::BIO* b) {
  char* p = nullptr;
  const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// The text print writes on a memory stream; false when it fails.
template <class F>
bool collect(std::string* out, F print) {
  ::BIO* b = ::BIO_new(::BIO_s_mem());
  if (b == nullptr) return false;
  // When print returns 0, *out keeps its old value and partial output is dropped with the stream.
  const bool ok = print(b) != 0;
  if (ok) *out = bio_text(b);
  ::BIO_free(b);
  return ok;
}

// An empty text becomes an empty BUFFER, which leaves null free to mean failure; a certificate
// without extensions relies on this.
BUFFER* to_buffer(const std::string& s) {
  return s.empty() ? BUFFER_new() : BUFFER_fill(s.data(), static_cast<int>(s.size()));
}

// Encodes in two passes, the first with a null output only to learn the size. An empty string
// means failure, which is unambiguous because a DER encoding has at least a tag and a length.
template <class T>
std::string der_of(const T* obj, int (*i2d)(const T*, unsigned char**)) {
  const int n = i2d(obj, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  // i2d advances the pointer it is given, so it gets a separate variable.
  unsigned char* p = reinterpret_cast<unsigned char*>(s.data());
  return i2d(obj, &p) == n ? s : std::string();
}

// Bytes 01 AB in lower case with ":" give "01:ab"; a count of zero gives an empty string.
std::string hex_pairs(const unsigned char* p, int n, bool upper, const char* sep) {
  std::string s;
  char two[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", p[i]);
    if (i > 0) s += sep;
    s += two;
  }
  return s;
}

template <class F>
BUFFER* block(const CERT* cert, F body) {
  if (cert == nullptr || cert->x509 == nullptr || cert->x509->cert_info == nullptr) return nullptr;
  try {
    std::string s;
    ::ERR_set_mark();
    // The mark set before this call and popped after it removes the errors body queued, on success
    // too, and keeps those queued earlier.
    const bool ok = collect(&s, body);
    ::ERR_pop_to_mark();
    return ok ? to_buffer(s) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// The sign of an ASN1_INTEGER is held in its type, not its data, so formats 0, 1 and 3 give the
// same bytes for 5 and -5; the DER of format 2 keeps the sign.
int ASN1_INTEGER_print_ex(const ::ASN1_INTEGER* a, unsigned char* buf, int* len, int format) {
  if (a == nullptr || len == nullptr) return bad(CADB_F_ASN1_INTEGER_PRINT_EX);
  std::string out;
  switch (format) {
    case 0: {
      int i = 0;
      while (i < a->length && a->data[i] == 0) ++i;
      // Data 00 00 01 02 is cut to 01 02. A zero or empty value has nothing left after the cut and
      // is refused.
      if (i >= a->length) return bad(CADB_F_ASN1_INTEGER_PRINT_EX);
      out.assign(reinterpret_cast<const char*>(a->data + i), static_cast<size_t>(a->length - i));
      break;
    }
    case 1:
      out = hex_pairs(a->data, a->length, true, "");
      break;
    case 2: {
      ::ERR_set_mark();
      const int n = ::i2d_ASN1_INTEGER(a, nullptr);
      if (n > 0) {
        out.assign(static_cast<size_t>(n), '\0');
        unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
        ::i2d_ASN1_INTEGER(a, &p);
      }
      ::ERR_pop_to_mark();
      // Tested only after the pop, so the mark is removed on the failing path as well.
      if (n <= 0) return bad(CADB_F_ASN1_INTEGER_PRINT_EX);
      break;
    }
    case 3:
      out = hex_pairs(a->data, a->length, false, ":");
      break;
    default:
      return bad(CADB_F_ASN1_INTEGER_PRINT_EX);
  }
  return copy_out(out, buf, len);
}

int ASN1_TIME_print_ex(const ::ASN1_TIME* t, unsigned char* buf, int* len, int format) {
  if (t == nullptr || len == nullptr) return bad(CADB_F_ASN1_TIME_PRINT_EX);
  std::string out;
  switch (format) {
    case 0:
      // The lambda returns 1 whatever the printer returns, so a malformed time yields "Bad time
      // value" as a successful result.
      collect(&out, [&](::BIO* b) { vorna::ASN1_TIME_print(b, t); return 1; });
      if (out.empty()) return bad(CADB_F_ASN1_TIME_PRINT_EX);
      break;
    case 1: {
      struct tm tm;
      std::memset(&tm, 0, sizeof tm);
      if (vorna::ASN1_TIME_to_tm(t, &tm) == nullptr) return bad(CADB_F_ASN1_TIME_PRINT_EX);
      // The record gmtime_r would give: weekday and day of the year too, for
      // a date that names a real calendar time.
      struct tm copy = tm;
      // timegm normalises its argument, hence the copy. 30 February 2023 would come back as 2
      // March, the comparison below then fails, and tm keeps the fields as ASN1_TIME_to_tm left
      // them.
      const time_t at = timegm(&copy);
      struct tm g;
      if (gmtime_r(&at, &g) != nullptr && g.tm_year == tm.tm_year && g.tm_mon == tm.tm_mon &&
          g.tm_mday == tm.tm_mday && g.tm_hour == tm.tm_hour && g.tm_min == tm.tm_min && g.tm_sec == tm.tm_sec) {
        tm.tm_wday = g.tm_wday;
        tm.tm_yday = g.tm_yday;
      }
      // The caller receives the raw bytes of the structure, so its size and layout are those of
      // struct tm on this platform.
      out.assign(reinterpret_cast<const char*>(&tm), sizeof tm);
      break;
    }
    case 2:
      out = der_of<::ASN1_TIME>(t, vorna::i2d_ASN1_TIME);
      if (out.empty()) return bad(CADB_F_ASN1_TIME_PRINT_EX);
      break;
    default:
      return bad(CADB_F_ASN1_TIME_PRINT_EX);
  }
  return copy_out(out, buf, len);
}

int X509_NAME_print_ex(X509_NAME* name, unsigned char* buf, int* len, int format) {
  // The format is checked here because X509_NAME_buffer_print_ex takes every value other than 1 as
  // the printed form.
  if (name == nullptr || len == nullptr || format < 0 || format > 2) return bad(CADB_F_X2TEXT);
  std::string out;
  if (format == 2) {
    const int n = i2d_X509_NAME(name, nullptr);
    if (n <= 0) return bad(CADB_F_X2TEXT);
    out.assign(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
    if (i2d_X509_NAME(name, &p) != n) return bad(CADB_F_X2TEXT);
  } else {
    BUFFER* b = X509_NAME_buffer_print_ex(name, format);
    if (b == nullptr) return bad(CADB_F_X2TEXT);
    if (b->length > 0) out.assign(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->length));
    BUFFER_free(b);
  }
  return copy_out(out, buf, len);
}

int X509_ALGOR_print_ex(const X509_ALGOR* a, unsigned char* buf, int* len, int format) {
  if (a == nullptr || len == nullptr) return bad(CADB_F_X509_ALGOR_PRINT_EX);
  std::string out;
  switch (format) {
    case 0: {
      char txt[257] = "";
      // A missing algorithm leaves txt empty, and the call then succeeds with length 0.
      if (a->algorithm != nullptr) OBJ_obj2txt(txt, sizeof txt, a->algorithm, 1);
      out = txt;
      break;
    }
    case 1:
      out = algor_long_name(a, "Unknown");
      break;
    case 2:
      out = der_of<X509_ALGOR>(a, i2d_X509_ALGOR);
      if (out.empty()) return bad(CADB_F_X509_ALGOR_PRINT_EX);
      break;
    default:
      return bad(CADB_F_X509_ALGOR_PRINT_EX);
  }
  return copy_out(out, buf, len);
}

BUFFER* x2text(void* obj, int (*print)(::BIO*, void*)) {
  std::string s;
  BUFFER* b = nullptr;
  try {
    // A null print, a failed collect and a lack of memory all leave b null and end in the same
    // report below.
    if (print != nullptr && collect(&s, [&](::BIO* bio) { return print(bio, obj); })) b = to_buffer(s);
  } catch (const std::bad_alloc&) {
  }
  if (b == nullptr) VORNA_ERR(kLibCadb, CADB_F_X2TEXT, CADB_R_CADB_LIB);
  return b;
}

BUFFER* X509_NAME_buffer_print_ex(X509_NAME* name, int format) {
  // The one-line form goes through a fixed array and returns null without a report of its own,
  // while the printed form fails through x2text, which queues one.
  if (format == 1) {
    char line[2048];
    if (name == nullptr || X509_NAME_oneline(name, line, sizeof line) == nullptr) return nullptr;
    return to_buffer(line);
  }
  return x2text(name, [](::BIO* b, void* n) { return X509_NAME_print(b, static_cast<X509_NAME*>(n), 0); });
}

BUFFER* X509_NAME_buffer_print(X509_NAME* name) { return X509_NAME_buffer_print_ex(name, 0); }

// The data holds the magnitude, so -256, stored as 01 00, gives "-01:00".
BUFFER* ASN1_INTEGER_buffer_print(const ::ASN1_INTEGER* a) {
  if (a == nullptr) return nullptr;
  std::string s = a->type == V_ASN1_NEG_INTEGER ? "-" : "";
  s += hex_pairs(a->data, a->length, false, ":");
  return to_buffer(s);
}

int print_public_key(::BIO* bp, EVP_PKEY* key) {
  if (bp == nullptr) return 0;
  // A missing key writes nothing and still counts as success.
  if (key != nullptr) print_pkey_block(bp, key, 4, 8, "ECR3410 Public Key:");
  return 1;
}

BUFFER* CERT_print_public_key(const CERT* cert) {
  return block(cert, [&](::BIO* b) {
    X509_PUBKEY* pub = cert->x509->cert_info->key;
    // A certificate without a key structure is still printed, with "UNKNOWN" as the algorithm name
    // and the line about the unloadable key.
    const X509_ALGOR* alg = pub != nullptr ? pub->algor : nullptr;
    if (!write_text(b, "Subject Public Key Info:\n") ||
        !write_fmt(b, "%4sPublic Key Algorithm: %s (%s)\n", "", algor_long_name(alg, "UNKNOWN"),
                   algor_dotted(alg).c_str()))
      return 0;
    EVP_PKEY* key = pub != nullptr ? X509_PUBKEY_get(pub) : nullptr;
    // A key that cannot be decoded becomes a line of the block, so the caller still gets a BUFFER.
    if (key == nullptr) return write_fmt(b, "%4sUnable to load Public Key\n", "");
    const int r = print_public_key(b, key);
    // X509_PUBKEY_get hands over a reference that has to be released here, whatever the printing
    // returned.
    EVP_PKEY_free(key);
    return r;
  });
}

BUFFER* CERT_print_signature(const CERT* cert) {
  return block(cert, [&](::BIO* b) {
    // No line feed follows the name, so the output of print_signature_bytes continues directly
    // after it.
    return write_fmt(b, "Signature Algorithm: %s", algor_long_name(cert->x509->sig_alg, "UNKNOWN")) &&
           print_signature_bytes(b, cert->x509->signature, 4);
  });
}

BUFFER* CERT_print_extensions(const CERT* cert) {
  return block(cert, [&](::BIO* b) {
    Stack<X509_EXTENSION>* exts = cert->x509->cert_info->extensions;
    const int n = stack_num(exts);
    if (n <= 0) return 1;
    if (!write_text(b, "X509v3 extensions:\n")) return 0;
    for (int i = 0; i < n; ++i) {
      X509_EXTENSION* ext = stack_value(exts, i);
      if (!write_spaces(b, 4) || i2a_ASN1_OBJECT(b, ext->object) < 0 ||
          !write_fmt(b, ": %s\n", ext->critical ? "critical" : ""))
        return 0;
      // When X509V3_EXT_print returns 0, the raw value is written as a string at the same indent
      // of 8; the block fails only if that fallback fails too.
      if (!X509V3_EXT_print(b, ext, 0, 8) && (!write_spaces(b, 8) || !vorna::ASN1_STRING_print(b, ext->value)))
        return 0;
      if (!write_text(b, "\n")) return 0;
    }
    return 1;
  });
}

}  // namespace vorna
