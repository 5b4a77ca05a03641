// Verification problems as records, their texts, the choice of the freshest
// CRL and the time comparison of the chain walk.
#pragma once

#include <cstdint>
#include <ctime>

#include "certmodel/x509_crl.hpp"
#include "core/buffer.hpp"

namespace vorna {

inline constexpr int CADB_F_X509_VERIFY_ERROR_NEW = 235;

// Verification codes.
enum : int {
  X509_V_OK = 0,
  X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT = 2,
  X509_V_ERR_UNABLE_TO_GET_CRL = 3,
  X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY = 6,
  X509_V_ERR_CERT_SIGNATURE_FAILURE = 7,
  X509_V_ERR_CRL_SIGNATURE_FAILURE = 8,
  X509_V_ERR_CERT_NOT_YET_VALID = 9,
  X509_V_ERR_CERT_HAS_EXPIRED = 10,
  X509_V_ERR_CRL_NOT_YET_VALID = 11,
  X509_V_ERR_CRL_HAS_EXPIRED = 12,
  X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD = 13,
  X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD = 14,
  X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD = 15,
  X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD = 16,
  X509_V_ERR_OUT_OF_MEM = 17,
  X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT = 18,
  X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN = 19,
  X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 20,
  X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE = 21,
  X509_V_ERR_CERT_CHAIN_TOO_LONG = 22,
  X509_V_ERR_CERT_REVOKED = 23,
  X509_V_ERR_CERT_UNTRUSTED = 24,
  X509_V_ERR_UNKNOWN_CRITICAL_EXTENSION = 25,
  X509_V_ERR_UNUSED_CRITICAL_EXTENSION = 26,
  X509_V_ERR_INAPPROPRIATE_KEY_USAGE = 27,
  X509_V_ERR_NOT_CA_CERT = 28,
  X509_V_ERR_APPLICATION_VERIFICATION = 50,
};

struct X509_VERIFY_ERROR {
  int error;
  BUFFER* text;
  int ignored;  // 1 when the caller's mask covers the code
};

// A zeroed record; NULL with (66, 235, 33).
X509_VERIFY_ERROR* X509_VERIFY_ERROR_new();
void X509_VERIFY_ERROR_free(X509_VERIFY_ERROR* e);
// A record of the code with its text, ignored when bit (code mod 32) of mask
// is set (never for code 0); NULL when memory is short.
X509_VERIFY_ERROR* X509_VERIFY_ERROR_make(int code, uint64_t mask);

// The code's text; "error number N" (in a per-thread buffer) for a code
// without one.
const char* X509_verify_cert_error_string(long code);

// Of the CRLs whose lastUpdate reads and is not later than time (NULL: now),
// the one with the latest lastUpdate, the earlier one on a tie; no new
// reference. NULL when none qualifies.
X509_CRL* X509_CRL_get_freshest(const Stack<X509_CRL>* list, const struct tm* time);

// Negative when t is not later than now, positive when it is, 0 when it does
// not read.
int X509_cmp_current_time(const ::ASN1_TIME* t);

}  // namespace vorna
