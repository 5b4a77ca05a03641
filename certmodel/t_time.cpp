/*
 * Writes ASN.1 times as calendar text and X.509 names in their one-line form to a stream.
 * ASN1_TIME_print chooses the printer by string type; both printers copy the string, check its
 * leading digits and only then read fields at fixed offsets. The name printers reformat what
 * X509_NAME_oneline returns and queue an error on failure, which the time printers do not do
 * themselves.
 */
#include "certmodel/t_time.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmodel/t_pkey.hpp"
#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The text reaches the stream although the result is 0, so a caller that ignores the result still
// shows it.
int bad_time(::BIO* bp) {
  write_text(bp, kBadTimeValue);
  return 0;
}

// Also false when the text is too short, so it serves as the bounds check for two.
bool digits(const std::string& s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Needs digits to have accepted both positions, since nothing is checked here; "47" gives 47.
int two(const std::string& s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Null and empty strings both come back empty, and the length checks of the printers then reject
// them.
std::string text_of(const ::ASN1_STRING* s) {
  if (s == nullptr || s->data == nullptr || s->length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
}

// The calendar text of a GeneralizedTime with its fraction.
int generalized(::BIO* bp, const ::ASN1_GENERALIZEDTIME* tm) {
  if (bp == nullptr) return 0;
  const std::string v = text_of(tm);
  // Needs YYYYMMDDHHMM. "20491231235959.5Z" prints as "Dec 31 23:59:59.5 2049 GMT".
  if (v.size() < 12 || !digits(v, 0, 12)) return bad_time(bp);
  const int month = two(v, 4);
  // The month indexes kMonths, so it must be in range before the lookup.
  if (month < 1 || month > 12) return bad_time(bp);
  const int year = two(v, 0) * 100 + two(v, 2);
  const int second = digits(v, 12, 2) ? two(v, 12) : 0;
  std::string frac;
  const size_t dot = v.find('.');
  if (dot != std::string::npos && dot + 1 < v.size()) {
    size_t end = dot + 1;
    while (end < v.size() && std::isdigit(static_cast<unsigned char>(v[end]))) ++end;
    // The dot stays in frac, so the fraction can follow the seconds directly.
    frac = v.substr(dot, end - dot);
  }
  // " GMT" depends on a final Z; a time ending in an offset is printed with its digits unconverted
  // and no zone.
  return write_fmt(bp, "%s %2d %02d:%02d:%02d%s %d%s", kMonths[month - 1], two(v, 6), two(v, 8), two(v, 10), second,
                   frac.c_str(), year, v.back() == 'Z' ? " GMT" : "");
}

}  // namespace

int ASN1_UTCTIME_print(::BIO* bp, const ::ASN1_UTCTIME* tm) {
  if (bp == nullptr) return 0;
  const std::string v = text_of(tm);
  if (v.size() < 10 || !digits(v, 0, 10)) return bad_time(bp);
  const int month = two(v, 2);
  if (month < 1 || month > 12) return bad_time(bp);
  const int yy = two(v, 0);
  const int second = digits(v, 10, 2) ? two(v, 10) : 0;
  // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
  return write_fmt(bp, "%s %2d %02d:%02d:%02d %d%s", kMonths[month - 1], two(v, 4), two(v, 6), two(v, 8), second,
                   yy < 50 ? 2000 + yy : 1900 + yy, v.back() == 'Z' ? " GMT" : "");
}

int ASN1_GENERALIZEDTIME_print_ex(::BIO* bp, const ::ASN1_GENERALIZEDTIME* tm) { return generalized(bp, tm); }

int ASN1_TIME_print(::BIO* bp, const ::ASN1_TIME* tm) {
  if (bp == nullptr) return 0;
  if (tm != nullptr && tm->type == V_ASN1_UTCTIME) return vorna::ASN1_UTCTIME_print(bp, tm);
  if (tm != nullptr && tm->type == V_ASN1_GENERALIZEDTIME) return ASN1_GENERALIZEDTIME_print_ex(bp, tm);
  return bad_time(bp);
}

int X509_NAME_print_old(::BIO* bp, const X509_NAME* name) {
  char buf[1024];
  const char* line = name != nullptr ? X509_NAME_oneline(name, buf, sizeof buf) : nullptr;
  bool ok = bp != nullptr && line != nullptr;
  if (ok) {
    std::string out;
    // "/C=RU/O=Test" becomes "C=RU, O=Test".
    const char* p = *line == '/' ? line + 1 : line;
    for (; *p != '\0'; ++p) {
      if (*p == '/') out += ", ";
      else out += *p;
    }
    ok = write_text(bp, out.c_str());
  }
  if (!ok) VORNA_ERR(ERR_LIB_X509, X509_F_X509_NAME_PRINT, PRINT_R_BUF_LIB);
  return ok ? 1 : 0;
}

int X509_NAME_print64(::BIO* bp, const X509_NAME* name, int indent) {
  // A null buffer makes X509_NAME_oneline allocate the line, which is freed below on every path.
  char* line = name != nullptr ? X509_NAME_oneline(name, nullptr, 0) : nullptr;
  bool ok = bp != nullptr && line != nullptr;
  if (ok) {
    if (indent < 0) indent = 0;
    // Indent 4 leaves 61 characters, so a 100-character name takes lines of 61 and 39. The minimum
    // of 1 keeps the loop advancing when indent is 65 or more.
    const int width = 65 - indent < 1 ? 1 : 65 - indent;
    const size_t n = std::strlen(line);
    for (size_t at = 0; ok && at < n; at += static_cast<size_t>(width)) {
      const size_t k = n - at < static_cast<size_t>(width) ? n - at : static_cast<size_t>(width);
      ok = write_text(bp, "\n") && write_spaces(bp, indent) && ::BIO_write(bp, line + at, static_cast<int>(k)) ==
                                                                    static_cast<int>(k);
    }
  }
  std::free(line);
  if (!ok) VORNA_ERR(ERR_LIB_X509, X509_F_X509_NAME_PRINT, PRINT_R_BUF_LIB);
  return ok ? 1 : 0;
}

}  // namespace vorna
