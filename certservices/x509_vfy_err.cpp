/*
 * Builds heap records that pair a verification code with its text and an ignore flag, and makes
 * two decisions about time: which CRL is the freshest, and whether an ASN.1 time lies before or
 * after the clock. A record owns its text buffer, so it has to be released through
 * X509_VERIFY_ERROR_free. Both time functions turn ASN.1 times into UTC struct tm values and order
 * them with tm_comp.
 */
#include "certservices/x509_vfy_err.hpp"

#include <cstdio>
#include <cstring>

#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "keystore/cadb_err.hpp"

namespace vorna {

X509_VERIFY_ERROR* X509_VERIFY_ERROR_new() {
  auto* e = static_cast<X509_VERIFY_ERROR*>(CRYPTO_malloc(sizeof(X509_VERIFY_ERROR)));
  if (e == nullptr) {
    VORNA_ERR(ERR_LIB_CADB, CADB_F_X509_VERIFY_ERROR_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // X509_VERIFY_ERROR_make may free the record before its text is filled, so text has to start out
  // null.
  std::memset(e, 0, sizeof(*e));
  return e;
}

void X509_VERIFY_ERROR_free(X509_VERIFY_ERROR* e) {
  if (e == nullptr) return;
  BUFFER_free(e->text);
  CRYPTO_free(e);
}

X509_VERIFY_ERROR* X509_VERIFY_ERROR_make(int code, uint64_t mask) {
  X509_VERIFY_ERROR* e = X509_VERIFY_ERROR_new();
  if (e == nullptr) return nullptr;
  e->error = code;
  // Only bits 0 to 31 of the mask are consulted: code 10 tests bit 10, and code 50 tests bit 50 -
  // 32 = 18, the bit that code 18 uses too.
  e->ignored = code != 0 && ((mask >> (static_cast<unsigned>(code) % 32)) & 1) != 0 ? 1 : 0;
  const char* t = X509_verify_cert_error_string(code);
  if ((e->text = BUFFER_fill(t, static_cast<int>(std::strlen(t)))) == nullptr) {
    X509_VERIFY_ERROR_free(e);
    return nullptr;
  }
  return e;
}

const char* X509_verify_cert_error_string(long code) {
  switch (code) {
    case 0: return "ok";
    case 2: return "unable to get issuer certificate";
    case 3: return "unable to get CRL";
    case 4: return "unable to decrypt certificate signature";
    case 5: return "unable to decrypt CRL signature";
    case 6: return "unable to decode issuer public key";
    case 7: return "certificate signature failure";
    case 8: return "CRL signature failure";
    case 9: return "certificate is not yet valid";
    case 10: return "certificate has expired";
    case 11: return "CRL is not yet valid";
    case 12: return "CRL has expired";
    case 13: return "format error in certificate notBefore field";
    case 14: return "format error in certificate notAfter field";
    case 15: return "format error in CRL lastUpdate field";
    case 16: return "format error in CRL nextUpdate field";
    case 17: return "out of memory";
    case 18: return "self-signed certificate";
    case 19: return "self-signed certificate in certificate chain";
    case 20: return "unable to get local issuer certificate";
    case 21: return "unable to verify the first certificate";
    case 22: return "certificate chain too long";
    case 23: return "certificate revoked";
    case 24: return "last certificate in chain is not trusted";
    case 25: return "unknown critical extension";
    case 26: return "unused critical extension";
    case 27: return "inappropriate key usage";
    case 28: return "it isn't a CA's certificate";
    case 50: return "application verification failure";
    default: break;
  }
  // The next unlisted code on the same thread overwrites this text. The longest one takes 13
  // characters, 20 for the number and the terminator, 34 in all.
  static thread_local char buf[40];
  std::snprintf(buf, sizeof(buf), "error number %ld", code);
  return buf;
}

X509_CRL* X509_CRL_get_freshest(const Stack<X509_CRL>* list, const struct tm* time) {
  struct tm now;
  if (time == nullptr) time = get_gmtm(&now);
  X509_CRL* best = nullptr;
  struct tm best_tm {};
  for (int i = 0, n = stack_num(list); i < n; ++i) {
    X509_CRL* c = stack_value(list, i);
    struct tm last;
    if (c == nullptr || c->crl == nullptr || vorna::ASN1_TIME_to_tm(c->crl->lastUpdate, &last) == nullptr) continue;
    // A CRL issued after the reference time is passed over, however recent it is.
    if (tm_comp(&last, time) > 0) continue;
    if (best == nullptr || tm_comp(&last, &best_tm) > 0) {
      best = c;
      best_tm = last;
    }
  }
  return best;
}

int X509_cmp_current_time(const ::ASN1_TIME* t) {
  struct tm when, now;
  if (t == nullptr || vorna::ASN1_TIME_to_tm(t, &when) == nullptr) return 0;
  // A time equal to the current second gives -1, which leaves 0 to mean an unreadable time.
  return tm_comp(&when, get_gmtm(&now)) > 0 ? 1 : -1;
}

}  // namespace vorna
