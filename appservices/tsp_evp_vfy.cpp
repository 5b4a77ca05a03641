// Token verification through the time-stamp interface, its results, and the
// reduction of every recorded verification error to one interface code.
#include "appservices/tsp_evp.hpp"
#include "core/err.hpp"

namespace vorna {
namespace {

// Bases of the search keys: where the code was recorded.
constexpr long kChain = 0x10000;
constexpr long kSignature = 0x20000;
constexpr long kToken = 0x40000;

// The first code of a list that is neither 0 nor ignored, or 0.
long first_code(const Stack<X509_VERIFY_ERROR>* errors) {
  const int n = stack_num(errors);
  for (int i = 0; i < n; i++) {
    const X509_VERIFY_ERROR* e = stack_value(errors, i);
    if (e != nullptr && e->error != 0 && !e->ignored) return e->error;
  }
  return 0;
}

// The search key of a recorded code; a code that does not fit the key's low
// 16 bits gives a key without interface code.
long make_key(long base, long code) { return code > 0 && code <= 0xFFFF ? base + code : -1; }

// Interface codes of the chain-verification codes 0 to 24 (-1: none).
constexpr int kChainCodes[25] = {
    -1,                  // 0
    -1,                  // 1
    20,                  // 2 unable to get issuer certificate
    21,                  // 3 unable to get CRL
    22,                  // 4 unable to decrypt certificate signature
    23,                  // 5 unable to decrypt CRL signature
    22,                  // 6 unable to decode issuer public key
    4,                   // 7 certificate signature failure
    24,                  // 8 CRL signature failure
    25,                  // 9 certificate is not yet valid
    26,                  // 10 certificate has expired
    28,                  // 11 CRL is not yet valid
    29,                  // 12 CRL has expired
    22,                  // 13 format error in certificate notBefore field
    22,                  // 14 format error in certificate notAfter field
    23,                  // 15 format error in CRL lastUpdate field
    23,                  // 16 format error in CRL nextUpdate field
    34,                  // 17 out of memory
    30,                  // 18 self-signed certificate
    30,                  // 19 self-signed certificate in certificate chain
    31,                  // 20 unable to get local issuer certificate
    32,                  // 21 unable to verify the first certificate
    35,                  // 22 certificate chain too long
    27,                  // 23 certificate revoked
    33,                  // 24 last certificate in chain is not trusted
};

// Interface codes of the signature and token codes 0 to 6, shared by both.
constexpr int kSignatureCodes[7] = {-1, 1, 34, 35, 2, 3, 4};

}  // namespace

int tsp_interface_code(long key) {
  const long base = key & ~0xFFFFL;
  const long code = key & 0xFFFFL;
  if (base == kChain) return code < 25 ? kChainCodes[code] : -1;
  if (base == kSignature) return code < 7 ? kSignatureCodes[code] : -1;
  if (base == kToken) {
    if (code < 7) return kSignatureCodes[code];
    return code <= TSP_VERIFY_TIMESTAMPING_PURPOSE_NOT_FOUND ? static_cast<int>(code) - 2 : -1;
  }
  return -1;
}

TOKEN_VERIFY_RESULTS* TSP_TimeStampTokenVerify(TIME_STAMP_TOKEN* token, const TIME_STAMP_REQ* req,
                                               VERIFY_CTX* ctx) {
  if (token == nullptr || ctx == nullptr || token->message == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_TOKEN_VERIFY, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  TOKEN_VERIFY_RESULTS* r = TOKEN_VERIFY_RESULTS_new();
  if (r == nullptr) return nullptr;
  const int ok = TIME_STAMP_TOKEN_verify(token, req, ctx);
  TIME_STAMP_TOKEN_up_ref(token);
  r->token = token;
  r->valid = ok == 1 ? 1 : 0;
  return r;
}

int TSP_TokenVerifyResultsValid(const TOKEN_VERIFY_RESULTS* r) { return r != nullptr ? r->valid : 0; }

void TSP_TokenVerifyResultsFree(TOKEN_VERIFY_RESULTS* r) { TOKEN_VERIFY_RESULTS_free(r); }

CERT_CTX* TSP_TokenVerifyResultsGetSigningCert(const TOKEN_VERIFY_RESULTS* r) {
  constexpr int F = TSP_F_VERIFY_CTX_GET_SIGNING_CERT;
  if (r == nullptr) {
    TSP_ERR(F, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  CERT* cert = TIME_STAMP_TOKEN_get_signing_cert(r->token);
  if (cert == nullptr) {
    TSP_ERR(F, TSP_R_PASSED_UP);
    return nullptr;
  }
  CERT_CTX* ctx = CERT_CTX_new();
  if (ctx == nullptr) {
    CERT_free(cert);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return nullptr;
  }
  ctx->cert = cert;
  return ctx;
}

int TSP_TokenVerifyResultsGetError(const TOKEN_VERIFY_RESULTS* r) {
  if (r == nullptr || r->token == nullptr || r->token->message == nullptr) return -1;
  long key = 0;
  const Stack<CMS_SIGNATURE>* sigs = r->token->message->signatures;
  const int n = stack_num(sigs);
  for (int i = 0; i < n && key == 0; i++) {
    const CMS_SIGNATURE* s = stack_value(sigs, i);
    if (s == nullptr || s->cert == nullptr) return -1;
    // The signer's certificate, then each issuer linked from it.
    for (const CERT* c = s->cert; c != nullptr && key == 0; c = c->issuer_cert != c ? c->issuer_cert : nullptr) {
      if (const long code = first_code(c->errors); code != 0) key = make_key(kChain, code);
    }
    if (key == 0) {
      if (const long code = first_code(s->errors); code != 0) key = make_key(kSignature, code);
    }
  }
  if (key == 0) {
    if (const long code = first_code(r->token->errors); code != 0) key = make_key(kToken, code);
  }
  if (key == 0) return 0;
  return tsp_interface_code(key);
}

}  // namespace vorna
