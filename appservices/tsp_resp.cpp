// Time-stamp responses: status, UTF-8 status strings, failure bits, the
// token and the buffer codecs.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appservices/tsp_sign.hpp"
#include "core/charset.hpp"
#include "messages/p7_der.hpp"

namespace vorna {

// Makes the status part on first use. TIME_STAMP_RESP_add_status_string and
// TIME_STAMP_RESP_set_fail_info do not make it and refuse a response without it, so this has to be
// called before them.
int TIME_STAMP_RESP_set_status(TIME_STAMP_RESP* resp, int status) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_SET_STATUS;
  if (resp == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (resp->status == nullptr && (resp->status = PKI_STATUS_INFO_new()) == nullptr) {
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  ::ERR_set_mark();
  const int ok = ::ASN1_INTEGER_set(resp->status->status, status);
  ::ERR_pop_to_mark();
  if (ok != 1) {
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// The UTF8String gets the text converted from the input character set, so
// that peers read the same characters.
int TIME_STAMP_RESP_add_status_string(TIME_STAMP_RESP* resp, const char* text, int len) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_ADD_STATUS_STRING;
  if (resp == nullptr || resp->status == nullptr || text == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // A negative len means that text ends with a NUL; otherwise exactly len bytes are taken.
  const int n = len < 0 ? static_cast<int>(std::strlen(text)) : len;
  char* utf8 = nullptr;
  int ulen = 0;
  // Empty text skips the conversion and is stored as an empty UTF8String, so a NULL from
  // convert_to_utf8 can be taken as failure.
  if (n > 0 && (utf8 = convert_to_utf8(text, n, &ulen)) == nullptr) {
    TSP_ERR(F, TSP_R_INVALID_VALUE);
    return 0;
  }
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_UTF8STRING);
  bool ok = s != nullptr && ::ASN1_STRING_set(s, utf8 != nullptr ? utf8 : "", ulen) == 1;
  // ASN1_STRING_set has made its own copy, so the converted text can go whether or not that
  // worked.
  std::free(utf8);
  PKI_STATUS_INFO* si = resp->status;
  if (ok && si->status_strings == nullptr) ok = (si->status_strings = stack_new<::ASN1_STRING>()) != nullptr;
  // After a successful push the list owns s; until then it belongs to this function, which frees
  // it on failure. A list made just above stays in the response, empty.
  if (ok) ok = stack_push(si->status_strings, s) == 1;
  if (!ok) {
    ::ASN1_STRING_free(s);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// Mask bit i becomes bit i of the BIT STRING, so 0x24 sets bits 2 and 5, which print_status shows
// as badRequest and badDataFormat. A mask of 0 stores an empty BIT STRING and does not remove the
// field, though TIME_STAMP_RESP_get_fail_info answers 0 for both.
int TIME_STAMP_RESP_set_fail_info(TIME_STAMP_RESP* resp, uint32_t mask) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_SET_FAIL_INFO;
  if (resp == nullptr || resp->status == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ::ERR_set_mark();
  ::ASN1_BIT_STRING* b = ::ASN1_BIT_STRING_new();
  bool ok = b != nullptr;
  for (int i = 0; ok && i < 32; ++i)
    if ((mask >> i) & 1u) ok = ::ASN1_BIT_STRING_set_bit(b, i, 1) == 1;
  ::ERR_pop_to_mark();
  if (!ok) {
    ::ASN1_BIT_STRING_free(b);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  // The old bits go only once the new string is complete, so a failed call leaves the response as
  // it was.
  vorna::ASN1_STRING_free(resp->status->fail_info);
  resp->status->fail_info = b;
  return 1;
}

// Keeps a copy of the DER as it is, without parsing it or touching resp->decoded; the token is
// first parsed when the encoded response goes through TIME_STAMP_RESP_decode.
int TIME_STAMP_RESP_set_token(TIME_STAMP_RESP* resp, const unsigned char* der, int len) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_SET_TOKEN;
  if (resp == nullptr || der == nullptr || len <= 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  if (s == nullptr || ::ASN1_STRING_set(s, der, len) != 1) {
    ::ASN1_STRING_free(s);
    TSP_ERR(F, TSP_R_MALLOC_FAILURE);
    return 0;
  }
  vorna::ASN1_STRING_free(resp->token);
  resp->token = s;
  return 1;
}

int TIME_STAMP_RESP_encode(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_ENCODE;
  if (resp == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  const int n = i2d_TIME_STAMP_RESP(resp, nullptr);
  if (n <= 0) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* w = der.data();
  i2d_TIME_STAMP_RESP(resp, &w);
  return tsp_out(F, der.data(), n, buf, len);
}

// Parses the response and holds it to one rule: a token is present exactly when the status is
// granted or granted with modifications. That token is decoded as well, so a response returned
// with such a status has resp->decoded set. A refusal after parsing frees the response.
TIME_STAMP_RESP* TIME_STAMP_RESP_decode(const unsigned char* der, int len) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_DECODE;
  if (der == nullptr || len <= 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  const unsigned char* p = der;
  TIME_STAMP_RESP* resp = d2i_TIME_STAMP_RESP(nullptr, &p, len);
  if (resp == nullptr) {
    TSP_ERR(F, TSP_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  const ::ASN1_INTEGER* st = resp->status->status;
  // The sign of an ASN1_INTEGER is in its type and not in its bytes: -1 and 1 hold the same data.
  // Turning a negative status into -1 here keeps it from passing as a granted one.
  const bool neg = st->type == V_ASN1_NEG_INTEGER;
  const long status = neg ? -1 : p7der::integer_value(st);
  if (status == TSP_STATUS_GRANTED || status == TSP_STATUS_GRANTED_WITH_MODS) {
    if (resp->token == nullptr) {
      TSP_ERR(F, TSP_R_MISSING_TOKEN);
      TIME_STAMP_RESP_free(resp);
      return nullptr;
    }
    resp->decoded = TIME_STAMP_TOKEN_decode(resp->token->data, resp->token->length);
    if (resp->decoded == nullptr) {
      TSP_ERR(F, TSP_R_PASSED_UP);
      TIME_STAMP_RESP_free(resp);
      return nullptr;
    }
  } else if (resp->token != nullptr) {
    TSP_ERR(F, TSP_R_UNEXPECTED_TOKEN);
    TIME_STAMP_RESP_free(resp);
    return nullptr;
  }
  return resp;
}

int TIME_STAMP_RESP_get_status(const TIME_STAMP_RESP* resp, long* out) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_GET_STATUS;
  if (resp == nullptr || out == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (resp->status == nullptr || resp->status->status == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return 0;
  }
  ::ERR_set_mark();
  *out = ::ASN1_INTEGER_get(resp->status->status);
  ::ERR_pop_to_mark();
  return 1;
}

int TIME_STAMP_RESP_get_fail_info(const TIME_STAMP_RESP* resp, uint32_t* out) {
  if (resp == nullptr || out == nullptr) {
    TSP_ERR(TSP_F_TIME_STAMP_RESP_GET_FAIL_INFO, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  *out = 0;
  const ::ASN1_STRING* b = resp->status != nullptr ? resp->status->fail_info : nullptr;
  // A response without status or failure bits is answered with 0 and success. Bits from 32 on have
  // no place in the result and are not looked at.
  if (b == nullptr) return 1;
  for (int i = 0; i < 32; ++i)
    if (::ASN1_BIT_STRING_get_bit(b, i)) *out |= 1u << i;
  return 1;
}

namespace {

// One status string in the output character set.
bool external_text(const ::ASN1_STRING* s, std::string* out) {
  out->clear();
  if (s->length <= 0) return true;
  int n = 0;
  char* t = convert_from_utf8(reinterpret_cast<const char*>(s->data), s->length, &n);
  if (t == nullptr) return false;
  out->assign(t, static_cast<size_t>(n));
  std::free(t);
  return true;
}

}  // namespace

int TIME_STAMP_RESP_get_status_string(const TIME_STAMP_RESP* resp, char* buf, int* len, int index) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_GET_STATUS_STRING;
  if (resp == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  const Stack<::ASN1_STRING>* list = resp->status != nullptr ? resp->status->status_strings : nullptr;
  // An index outside the list is handed on as length 0, just like an empty string at a valid
  // index, so the length alone does not tell where the list ends.
  if (index < 0 || index >= stack_num(list)) return tsp_out(F, nullptr, 0, buf, len);
  std::string t;
  if (!external_text(stack_value(list, index), &t)) {
    TSP_ERR(F, TSP_R_INVALID_VALUE);
    return 0;
  }
  return tsp_out(F, t.data(), static_cast<int>(t.size()), buf, len);
}

int TIME_STAMP_RESP_get_status_strings(const TIME_STAMP_RESP* resp, char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_GET_STATUS_STRING;
  if (resp == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  const Stack<::ASN1_STRING>* list = resp->status != nullptr ? resp->status->status_strings : nullptr;
  std::string all;
  for (int i = 0, n = stack_num(list); i < n; ++i) {
    std::string t;
    // One string that does not convert refuses the whole list.
    if (!external_text(stack_value(list, i), &t)) {
      TSP_ERR(F, TSP_R_INVALID_VALUE);
      return 0;
    }
    all += t;
    // Line feeds part the strings and one NUL closes them, which counts in the length: "a" and "b"
    // give 4 bytes. Without strings not even the NUL is added and the length is 0.
    all.push_back(i + 1 < n ? '\n' : '\0');
  }
  return tsp_out(F, all.data(), static_cast<int>(all.size()), buf, len);
}

int TIME_STAMP_RESP_get_token(const TIME_STAMP_RESP* resp, unsigned char* buf, int* len) {
  constexpr int F = TSP_F_TIME_STAMP_RESP_GET_TOKEN;
  if (resp == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  if (resp->token == nullptr) return tsp_out(F, nullptr, 0, buf, len);
  return tsp_out(F, resp->token->data, resp->token->length, buf, len);
}

}  // namespace vorna
