/*
 * Prints keys and domain parameters as indented hex text to a BIO, with thin variants for a FILE.
 * Each printer fetches the numbers, writes them with print_number or print_octets, and joins the
 * steps with &&, so the first failed write ends the output and text already written stays. A
 * missing number is skipped and counts as success. The bodies run inside guarded, because the byte
 * vectors and long formatted texts allocate memory and may throw. Parameter printers queue an
 * error when a write fails, while key printers mostly just return 0.
 */
#include "certmodel/t_pkey.hpp"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "publickey/dh.hpp"
#include "publickey/ecurve.hpp"

namespace vorna {

namespace {

constexpr int kLibRsa = 4;
constexpr int kLibDsa = 10;
// Function numbers for error entries. They are distinct only within one library, which is why the
// DSA and DH parameter printers can both use 100.
constexpr int kFuncRsaPrint = 115;
constexpr int kFuncDsaPrint = 104;
constexpr int kFuncR3410Print = 109;
constexpr int kFuncEcgostPrint = 145;
constexpr int kFuncDsaParams = 100;
constexpr int kFuncDhParams = 100;
constexpr int kFuncR3410Params = 104;
constexpr int kFuncEcgostParams = 146;

constexpr int kBytesPerLine = 15;

// Writes a heading with the bit count, then the bytes 15 to a line, four columns deeper than the
// heading. The sign appears only in the heading, and zero has no byte lines at all.
int number_bytes(::BIO* bp, const char* label, const std::vector<unsigned char>& mag, int bits, bool neg,
                 int indent) {
  if (!write_spaces(bp, indent > 128 ? 128 : indent)) return 0;
  if (!write_fmt(bp, "%s%s (%i bit%s)", label, neg ? " (Negative)" : "", bits, bits < 2 ? "" : "s")) return 0;
  std::vector<unsigned char> b;
  // A leading 00 is added when the top bit is set, as in a DER INTEGER. The value 0x80 is headed
  // "(8 bits)" but printed as 00:80, and a 256-bit number with its top bit set takes 33 bytes, on
  // lines of 15, 15 and 3.
  if (!mag.empty() && (mag[0] & 0x80) != 0) b.push_back(0);
  b.insert(b.end(), mag.begin(), mag.end());
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % kBytesPerLine == 0 &&
        (!write_text(bp, "\n") || !write_spaces(bp, indent + 4 > 127 ? 127 : indent + 4)))
      return 0;
    if (!write_fmt(bp, "%02x%s", b[i], i + 1 < b.size() ? ":" : "")) return 0;
  }
  return write_text(bp, "\n");
}

// Bytes of a toolkit number, most significant first.
std::vector<unsigned char> magnitude(const BIGNUM* n) {
  // Rounds up to whole bytes: 9 bits need (9 + 7) / 8 = 2. Zero has 0 bits and gives an empty
  // vector.
  const int len = (BN_num_bits(n) + 7) / 8;
  std::vector<unsigned char> b(static_cast<size_t>(len));
  if (len > 0 && BN_bn2bin_n(n, b.data(), len) != len) b.clear();
  return b;
}

// The dotted OID of a NID, "" when it has none.
std::string dotted(int nid) {
  char buf[128] = "";
  const ASN1_OBJECT* o = nid > 0 ? OBJ_nid2obj(nid) : nullptr;
  if (o != nullptr) OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

// A point in the uncompressed or CryptoPro byte form; empty when missing.
std::vector<unsigned char> point_bytes(ECPOINT* p, bool cp, bool* failed) {
  *failed = false;
  if (p == nullptr) return {};
  unsigned char* out = nullptr;
  ::ERR_set_mark();
  // Errors queued by the conversion are dropped again through the mark set before it. Callers
  // learn of a failure only from *failed, which also tells a failed conversion from a missing
  // point, as both give an empty vector.
  const int n = cp ? CP_ECPOINT_point2bin(p, &out) : ECPOINT_point2bin(p, &out, 0);
  ::ERR_pop_to_mark();
  std::vector<unsigned char> b;
  if (n > 0 && out != nullptr) b.assign(out, out + n);
  else *failed = true;
  // The conversion allocates out; its bytes have been copied, so it is released on both paths.
  CRYPTO_free(out);
  return b;
}

int fail(int lib, int func, int reason) {
  VORNA_ERR(lib, func, reason);
  return 0;
}

// Runs body, turning a shortage of memory into (lib, func, 33).
template <class F>
int guarded(int lib, int func, F body) {
  // Exceptions must not leave the public printers, whose contract is a result of 0 or 1. Only
  // bad_alloc is caught, and output written before it stays in the BIO.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(lib, func, ERR_R_MALLOC_FAILURE);
  }
}

// Shared by the key and parameter printers. Having no curve is a success with no output. A base
// point that cannot be converted returns 0 without queueing anything, so the caller decides what
// to report.
int ecgost_curve(::BIO* bp, const ECURVE* c, int indent) {
  if (c == nullptr) return 1;
  bool failed = false;
  if (!print_number(bp, "prime: ", c->p, indent) || !print_number(bp, "a: ", c->a, indent) ||
      !print_number(bp, "b: ", c->b, indent))
    return 0;
  if (c->G != nullptr) {
    const std::vector<unsigned char> g = point_bytes(c->G, false, &failed);
    if (failed || !print_octets(bp, "base: ", g.data(), static_cast<int>(g.size()), indent)) return 0;
  }
  return print_number(bp, "order: ", c->q, indent) && print_number(bp, "cofactor: ", c->h, indent);
}

}  // namespace

int write_spaces(::BIO* bp, int n) {
  static const char kSpaces[] = "                                                                ";
  while (n > 0) {
    // Writes at most 64 spaces per call, the length of the constant: 100 goes out as 64 and 36. A
    // count of 0 or less writes nothing and succeeds.
    const int k = n > 64 ? 64 : n;
    if (::BIO_write(bp, kSpaces, k) != k) return 0;
    n -= k;
  }
  return 1;
}

int write_text(::BIO* bp, const char* s) {
  const int n = static_cast<int>(std::strlen(s));
  return n == 0 || ::BIO_write(bp, s, n) == n;
}

int write_fmt(::BIO* bp, const char* fmt, ...) {
  // Most lines fit here without allocation. A text of 255 characters still fits with its NUL; from
  // 256 on it is formatted again into a vector of n + 1, which may throw and so relies on the
  // caller's guarded.
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  if (n < static_cast<int>(sizeof small)) return n == 0 || ::BIO_write(bp, small, n) == n;
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up the argument list, so it has to be started again before the second
  // pass.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  return ::BIO_write(bp, big.data(), n) == n;
}

int file_stream_failed(int lib, int func) { return fail(lib, func, PRINT_R_BUF_LIB); }

int print_number(::BIO* bp, const char* label, const BIGNUM* num, int indent) {
  if (num == nullptr) return 1;
  // The sign is dropped for zero, so a zero with its neg flag set is not headed as negative.
  return number_bytes(bp, label, magnitude(num), BN_num_bits(num), num->neg != 0 && BN_num_bits(num) > 0, indent);
}

int print_number(::BIO* bp, const char* label, const ::BIGNUM* num, int indent) {
  if (num == nullptr) return 1;
  std::vector<unsigned char> b(static_cast<size_t>((::BN_num_bits(num) + 7) / 8));
  // Zero needs no bytes, so the vector is empty and there is nothing to convert.
  if (!b.empty()) ::BN_bn2bin(num, b.data());
  return number_bytes(bp, label, b, ::BN_num_bits(num), ::BN_is_negative(num) != 0, indent);
}

// For byte strings rather than numbers: the heading has no bit count, and no 00 is put before a
// high first byte. A NULL pointer prints nothing, not even the label, and counts as success.
int print_octets(::BIO* bp, const char* label, const unsigned char* p, int n, int indent) {
  if (p == nullptr) return 1;
  if (!write_spaces(bp, indent > 128 ? 128 : indent) || !write_text(bp, label)) return 0;
  for (int i = 0; i < n; ++i) {
    if (i % kBytesPerLine == 0 &&
        (!write_text(bp, "\n") || !write_spaces(bp, indent + 4 > 127 ? 127 : indent + 4)))
      return 0;
    if (!write_fmt(bp, "%02x%s", p[i], i + 1 < n ? ":" : "")) return 0;
  }
  return write_text(bp, "\n");
}

// ---- keys ----

int RSA_print(::BIO* bp, const ::RSA* x, int indent) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(kLibRsa, kFuncRsaPrint, [&] {
    // The toolkit hands out pointers that still belong to x, so they are not freed. A part the key
    // lacks stays NULL and is skipped by print_number.
    const ::BIGNUM *n = nullptr, *e = nullptr;
    ::RSA_get0_key(x, &n, &e, nullptr);
    return print_number(bp, "Modulus:", n, indent) && print_number(bp, "Exponent:", e, indent) ? 1 : 0;
  });
}

int DSA_print(::BIO* bp, const ::DSA* x, int indent) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(kLibDsa, kFuncDsaPrint, [&] {
    const ::BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *pub = nullptr, *priv = nullptr;
    ::DSA_get0_pqg(x, &p, &q, &g);
    ::DSA_get0_key(x, &pub, &priv);
    // The private value only decides whether the heading with the size of p appears; the value
    // itself is not printed.
    if (priv != nullptr &&
        (!write_spaces(bp, indent > 128 ? 128 : indent) ||
         !write_fmt(bp, "Private-Key: (%d bit)\n", p != nullptr ? ::BN_num_bits(p) : 0)))
      return 0;
    // The choice of 1 or 0 makes this an int like the return 0 above; a lambda with deduced return
    // type may not mix bool and int.
    return print_number(bp, "pub: ", pub, indent) && print_number(bp, "P:   ", p, indent) &&
                   print_number(bp, "Q:   ", q, indent) && print_number(bp, "G:   ", g, indent)
               ? 1
               : 0;
  });
}

int R3410_print(::BIO* bp, const GOSTS* x, int indent) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(ERR_LIB_R3410, kFuncR3410Print, [&] {
    return print_number(bp, "pub: ", x->y, indent) && print_number(bp, "P:   ", x->p, indent) &&
                   print_number(bp, "Q:   ", x->q, indent) && print_number(bp, "A:   ", x->a, indent)
               ? 1
               : 0;
  });
}

int CP_R3410_print(::BIO* bp, const GOSTS* x, int indent) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(ERR_LIB_R3410, kFuncR3410Print, [&] {
    if (x->y != nullptr) {
      // Prints the public value with its least significant byte first, so 0x0102 appears as 02:01.
      // This is why number_bytes is not used: it prints the most significant byte first and may
      // add a 00.
      std::vector<unsigned char> b = magnitude(x->y);
      const int bits = BN_num_bits(x->y);
      if (!write_spaces(bp, indent > 128 ? 128 : indent) ||
          !write_fmt(bp, "%s%s (%i bit%s)", "pub: ", x->y->neg ? " (Negative)" : "", bits, bits < 2 ? "" : "s"))
        return 0;
      std::vector<unsigned char> r(b.rbegin(), b.rend());
      for (size_t i = 0; i < r.size(); ++i) {
        if (i % kBytesPerLine == 0 &&
            (!write_text(bp, "\n") || !write_spaces(bp, indent + 4 > 127 ? 127 : indent + 4)))
          return 0;
        if (!write_fmt(bp, "%02x%s", r[i], i + 1 < r.size() ? ":" : "")) return 0;
      }
      if (!write_text(bp, "\n")) return 0;
    }
    // Names the parameter set by OID instead of printing P, Q and A. A NID without an OID leaves
    // the text after the colon empty.
    return write_spaces(bp, indent > 128 ? 128 : indent) &&
                   write_fmt(bp, "Parameters OID: %s\n", dotted(x->sign_paramset).c_str())
               ? 1
               : 0;
  });
}

int ECGOST_print(::BIO* bp, const ECGOST* x, int indent) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(ERR_LIB_ECGOST, kFuncEcgostPrint, [&] {
    bool failed = false;
    if (x->Q != nullptr) {
      const std::vector<unsigned char> q = point_bytes(x->Q, false, &failed);
      // point_bytes has discarded the original error, so this entry is the only trace of a failed
      // conversion, whatever its cause.
      if (failed) return fail(ERR_LIB_ECGOST, kFuncEcgostPrint, ERR_R_MALLOC_FAILURE);
      if (!print_octets(bp, "pub: ", q.data(), static_cast<int>(q.size()), indent)) return 0;
    }
    return ecgost_curve(bp, x->curve, indent);
  });
}

int CP_ECGOST_print(::BIO* bp, const ECGOST* x, int indent) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(ERR_LIB_ECGOST, kFuncEcgostPrint, [&] {
    bool failed = false;
    if (x->Q != nullptr) {
      // Asks for the CryptoPro byte form, where ECGOST_print uses the uncompressed one; the two
      // outputs for the same key are not interchangeable.
      const std::vector<unsigned char> q = point_bytes(x->Q, true, &failed);
      if (failed) return fail(ERR_LIB_ECGOST, kFuncEcgostPrint, ERR_R_MALLOC_FAILURE);
      if (!print_octets(bp, "pub: ", q.data(), static_cast<int>(q.size()), indent)) return 0;
    }
    // The curve's own NID wins when a curve is loaded; sign_nid is used only without one.
    const int nid = x->curve != nullptr ? x->curve->nid : x->sign_nid;
    return write_spaces(bp, indent > 128 ? 128 : indent) &&
                   write_fmt(bp, "Parameters OID: %s\n", dotted(nid).c_str())
               ? 1
               : 0;
  });
}

// ---- parameters ----

int DSAparams_print(::BIO* bp, const ::DSA* x) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(kLibDsa, kFuncDsaParams, [&] {
    const ::BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    ::DSA_get0_pqg(x, &p, &q, &g);
    // Parameters always use indent 4 under an unindented heading. A missing p gives "(0 bit)" in
    // the heading and no p line.
    if (!write_fmt(bp, "DSA-Parameters: (%d bit)\n", p != nullptr ? ::BN_num_bits(p) : 0) ||
        !print_number(bp, "p:", p, 4) || !print_number(bp, "q:", q, 4) || !print_number(bp, "g:", g, 4))
      return fail(kLibDsa, kFuncDsaParams, PRINT_R_BUF_LIB);
    return 1;
  });
}

int DHparams_print(::BIO* bp, const ::DH* x) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(ERR_LIB_DH, kFuncDhParams, [&] {
    const ::BIGNUM *p = nullptr, *g = nullptr;
    ::DH_get0_pqg(x, &p, nullptr, &g);
    // A length of 0 means that none was set, and its line is left out.
    const long len = ::DH_get_length(x);
    if (!write_fmt(bp, "Diffie-Hellman-Parameters: (%d bit)\n", p != nullptr ? ::BN_num_bits(p) : 0) ||
        !print_number(bp, "prime:", p, 4) || !print_number(bp, "generator:", g, 4) ||
        (len != 0 && !write_fmt(bp, "    recomented-private-length: %d bits\n", static_cast<int>(len))))
      return fail(ERR_LIB_DH, kFuncDhParams, PRINT_R_BUF_LIB);
    return 1;
  });
}

int R3410params_print(::BIO* bp, const GOSTS* x) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(ERR_LIB_R3410, kFuncR3410Params, [&] {
    bool ok = write_fmt(bp, "R3410-Parameters: (%d bits)\n", BN_num_bits(x->p));
    // These two lines appear only when both values are nonzero, each in decimal and hex, so 10
    // reads "10 (0xa)". The unsigned{} conversions give the variadic call the type that %u and %x
    // expect.
    if (ok && x->x0 != 0 && x->c != 0)
      ok = write_fmt(bp, "    x0: %u (0x%x)\n", unsigned{x->x0}, unsigned{x->x0}) &&
           write_fmt(bp, "    c:  %u (0x%x)\n", unsigned{x->c}, unsigned{x->c});
    ok = ok && print_number(bp, "p:", x->p, 4) && print_number(bp, "q:", x->q, 4) && print_number(bp, "a:", x->a, 4);
    return ok ? 1 : fail(ERR_LIB_R3410, kFuncR3410Params, PRINT_R_BUF_LIB);
  });
}

int ECGOSTparams_print(::BIO* bp, const ECGOST* x) {
  if (bp == nullptr || x == nullptr) return 0;
  return guarded(ERR_LIB_ECGOST, kFuncEcgostParams, [&] {
    // Without a curve the heading shows 0 bits and ecgost_curve adds nothing, which still counts
    // as success.
    const int bits = x->curve != nullptr ? BN_num_bits(x->curve->p) : 0;
    if (!write_fmt(bp, "ECGOST-Parameters: (%d bits)\n", bits) || !ecgost_curve(bp, x->curve, 4))
      return fail(ERR_LIB_ECGOST, kFuncEcgostParams, PRINT_R_BUF_LIB);
    return 1;
  });
}

// ---- FILE forms ----

int RSA_print_fp(FILE* fp, const ::RSA* x, int indent) {
  // The number passed on belongs to the FILE form, 116 against 115 for the BIO form, so the two
  // can be told apart in the queue. The vorna:: prefix is required because the arguments are
  // global toolkit types, which would also bring the toolkit's own RSA_print into the lookup; the
  // DSA and DH forms need it for the same reason.
  return print_to_file(fp, kLibRsa, 116, [&](::BIO* b) { return vorna::RSA_print(b, x, indent); });
}
int DSA_print_fp(FILE* fp, const ::DSA* x, int indent) {
  return print_to_file(fp, kLibDsa, 105, [&](::BIO* b) { return vorna::DSA_print(b, x, indent); });
}
int DSAparams_print_fp(FILE* fp, const ::DSA* x) {
  return print_to_file(fp, kLibDsa, 101, [&](::BIO* b) { return vorna::DSAparams_print(b, x); });
}
int DHparams_print_fp(FILE* fp, const ::DH* x) {
  return print_to_file(fp, ERR_LIB_DH, 101, [&](::BIO* b) { return vorna::DHparams_print(b, x); });
}
int R3410_print_fp(FILE* fp, const GOSTS* x, int indent) {
  return print_to_file(fp, ERR_LIB_R3410, 110, [&](::BIO* b) { return R3410_print(b, x, indent); });
}
int R3410params_print_fp(FILE* fp, const GOSTS* x) {
  return print_to_file(fp, ERR_LIB_R3410, 105, [&](::BIO* b) { return R3410params_print(b, x); });
}
int ECGOST_print_fp(FILE* fp, const ECGOST* x, int indent) {
  return print_to_file(fp, ERR_LIB_ECGOST, 147, [&](::BIO* b) { return ECGOST_print(b, x, indent); });
}
int ECGOSTparams_print_fp(FILE* fp, const ECGOST* x) {
  return print_to_file(fp, ERR_LIB_ECGOST, 148, [&](::BIO* b) { return ECGOSTparams_print(b, x); });
}

}  // namespace vorna
