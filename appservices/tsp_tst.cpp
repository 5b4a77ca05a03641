// TSTInfo fields: the setters the token forwards to, and the buffer codecs.
#include <ctime>
#include <vector>

#include "appservices/tsp_sign.hpp"
#include "certmodel/x509_name.hpp"
#include "core/a_time.hpp"

namespace vorna {

// Fills the fields of a TSTInfo and converts the structure to and from DER; the token's setters
// forward here. The setters for time, accuracy, nonce and TSA name build the new value completely
// before they free the old one, so a failed call leaves the field as it was. Fields may be set in
// any order, but encoding needs the message imprint to be there first. Each function refuses a
// null TSTInfo or null input with an error entry, except that a null time text means the current
// time.
int TST_INFO_set_policy(TST_INFO* tst, const char* text, int len) {
  return tsp_set_policy(tst != nullptr ? &tst->policy : nullptr, TSP_F_TST_INFO_SET_POLICY, text, len, TSP_R_OBJ_LIB);
}

int TST_INFO_set_message_imprint(TST_INFO* tst, const unsigned char* der, int len) {
  return tsp_set_imprint(tst != nullptr ? &tst->message_imprint : nullptr, TSP_F_TST_INFO_SET_MESSAGE_IMPRINT, der, len);
}

int TST_INFO_set_serial_number(TST_INFO* tst, const unsigned char* bytes, int len) {
  return tsp_set_unsigned(tst != nullptr ? &tst->serial_number : nullptr, TSP_F_TST_INFO_SET_SERIAL_NUMBER, bytes, len);
}

int TST_INFO_set_gen_time(TST_INFO* tst, const char* text) {
  constexpr int F = TSP_F_TST_INFO_SET_GEN_TIME;
  if (tst == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ::ASN1_GENERALIZEDTIME* t = ::ASN1_GENERALIZEDTIME_new();
  if (t == nullptr) {
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  // Null text stamps the current clock; any other text must parse as a GeneralizedTime, such as
  // 20300102030405Z.
  const bool ok = text == nullptr ? vorna::ASN1_GENERALIZEDTIME_set(t, std::time(nullptr)) != nullptr
                                  : vorna::ASN1_GENERALIZEDTIME_set_string(t, text) == 1;
  if (!ok) {
    ::ASN1_STRING_free(t);
    TSP_ERR(F, TSP_R_INVALID_PARAMETER);
    return 0;
  }
  ::ASN1_STRING_free(tst->gen_time);
  tst->gen_time = t;
  return 1;
}

int TST_INFO_set_accuracy(TST_INFO* tst, int seconds, int millis, int micros) {
  constexpr int F = TSP_F_TST_INFO_SET_ACCURACY;
  if (tst == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // Millis and micros are each limited to 999, because a larger amount belongs in the next bigger
  // unit: 1500 ms has to be passed as 1 second and 500 millis.
  if (millis > 999 || micros > 999) {
    TSP_ERR(F, TSP_R_INVALID_VALUE);
    return 0;
  }
  ACCURACY* a = ACCURACY_new();
  bool ok = a != nullptr;
  // Parts that are zero or negative stay absent instead of being encoded as 0: (1, 500, 0) sets
  // seconds and millis and leaves micros null. After one failure the later calls do nothing, and
  // the mark drops the entries queued in between, so the caller sees just the one added below.
  auto put = [&](int v, ::ASN1_INTEGER** slot) {
    if (!ok || v <= 0) return;
    ::ERR_set_mark();
    *slot = ::ASN1_INTEGER_new();
    ok = *slot != nullptr && ::ASN1_INTEGER_set(*slot, v) == 1;
    ::ERR_pop_to_mark();
  };
  if (a != nullptr) {
    put(seconds, &a->seconds);
    put(millis, &a->millis);
    put(micros, &a->micros);
  }
  if (!ok) {
    ACCURACY_free(a);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  ACCURACY_free(tst->accuracy);
  tst->accuracy = a;
  return 1;
}

int TST_INFO_set_ordering(TST_INFO* tst, int flag) {
  if (tst == nullptr) {
    TSP_ERR(TSP_F_TST_INFO_SET_ORDERING, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // Any nonzero flag becomes 255, the content byte DER requires for a true BOOLEAN.
  tst->ordering = flag != 0 ? 255 : 0;
  return 1;
}

int TST_INFO_set_nonce(TST_INFO* tst, const unsigned char* bytes, int len) {
  constexpr int F = TSP_F_TST_INFO_SET_NONCE;
  if (tst == nullptr || bytes == nullptr || len <= 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ::ASN1_INTEGER* n = tsp_integer_from_content(bytes, len);
  if (n == nullptr) {
    TSP_ERR(F, TSP_R_BN_LIB);
    return 0;
  }
  ::ASN1_INTEGER_free(tst->nonce);
  tst->nonce = n;
  return 1;
}

int TST_INFO_set_tsa(TST_INFO* tst, X509_NAME* name) {
  constexpr int F = TSP_F_TST_INFO_SET_TSA;
  if (tst == nullptr || name == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  // The name is duplicated, so the caller keeps its own.
  X509_NAME* copy = g != nullptr ? X509_NAME_dup(name) : nullptr;
  if (copy == nullptr) {
    GENERAL_NAME_free(g);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  g->type = GEN_DIRNAME;
  g->d.dirn = copy;
  GENERAL_NAME_free(tst->tsa);
  tst->tsa = g;
  return 1;
}

int TST_INFO_encode(const TST_INFO* tst, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TST_INFO_ENCODE;
  if (tst == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // A first pass without a buffer only measures. A missing imprint is turned into -1, so it ends
  // in the same illegal-state error as a failed measurement.
  const int n = tst->message_imprint != nullptr ? i2d_TST_INFO(tst, nullptr) : -1;
  if (n <= 0) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  std::vector<unsigned char> der(static_cast<size_t>(n));
  // The second pass moves w past the bytes it writes, so the start is taken from der again
  // afterwards.
  unsigned char* w = der.data();
  i2d_TST_INFO(tst, &w);
  return tsp_out(F, der.data(), n, buf, len);
}

TST_INFO* TST_INFO_decode(const unsigned char* der, int len) {
  constexpr int F = TSP_F_TST_INFO_DECODE;
  if (der == nullptr || len <= 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  const unsigned char* p = der;
  TST_INFO* t = d2i_TST_INFO(nullptr, &p, len);
  if (t == nullptr) TSP_ERR(F, TSP_R_NESTED_ASN1_ERROR);
  return t;
}

}  // namespace vorna
