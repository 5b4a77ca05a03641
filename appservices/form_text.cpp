// Signed forms: the field table, escaping, value encoding, the block
// readers and the texts of library 71.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "appservices/form_local.hpp"
#include "certmodel/x509.hpp"
#include "core/err_str.hpp"

namespace vorna {
namespace {

// Tests ASCII ranges directly, so the result does not depend on the locale as isalnum would.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Both letter cases are read, so 'F' and 'f' give 15; -1 tells form_unescape that the '%' does not
// start an escape.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Copies the terminating NUL as well, into malloc memory that the caller can release with free.
char* dup_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// The numbers match the FORM_F_ codes in form.hpp and must change with them. The zero entry ends
// the table for the loader.
ERR_STRING_DATA FORM_str_functs[] = {
    {ERR_FUNC(100), "FORM_sign"},
    {ERR_FUNC(101), "FORM_verify"},
    {ERR_FUNC(102), "alloc_item"},
    {ERR_FUNC(103), "add_item"},
    {ERR_FUNC(104), "modify_item"},
    {ERR_FUNC(105), "alloc_table"},
    {ERR_FUNC(106), "FORM_escape_value"},
    {ERR_FUNC(107), "FORM_unescape_value"},
    {ERR_FUNC(108), "FORM_unescape_data"},
    {ERR_FUNC(109), "FORM_make_signature"},
    {ERR_FUNC(110), "FORM_verify_signature"},
    {ERR_FUNC(111), "FORM_X509_encode"},
    {ERR_FUNC(113), "FORM_encode_value"},
    {ERR_FUNC(114), "FORM_decode_value"},
    {ERR_FUNC(115), "FORM_alloc_table_buf"},
    {0, nullptr},
};

// Matches the FORM_R_ codes, and ends with a zero entry in the same way.
ERR_STRING_DATA FORM_str_reasons[] = {
    {ERR_REASON(100), "data parsing error"},
    {ERR_REASON(101), "data merging error"},
    {ERR_REASON(102), "error signing"},
    {ERR_REASON(103), "error verifying"},
    {ERR_REASON(104), "not signed"},
    {ERR_REASON(105), "table allocation error"},
    {ERR_REASON(106), "item modifying error"},
    {ERR_REASON(107), "certificate not found"},
    {ERR_REASON(108), "private key not found"},
    {ERR_REASON(109), "nid2obj failure"},
    {ERR_REASON(110), "signature format error"},
    {ERR_REASON(111), "signature info not found"},
    {ERR_REASON(112), "version field not found"},
    {ERR_REASON(113), "signature not found"},
    {ERR_REASON(114), "unknown signature algorithm"},
    {ERR_REASON(115), "unknown public key algorithm"},
    {ERR_REASON(116), "unknown hash algorithm"},
    {ERR_REASON(117), "unknown signature version"},
    {ERR_REASON(118), "data unescaping error"},
    {0, nullptr},
};

// Indexed directly by the result code, so the order must follow the enum from FORM_OK to
// FORM_NOT_SIGNED.
const char* const kResultTexts[] = {
    "ok",
    "form parsing error",
    "form merging error",
    "form signing error",
    "signature not required",
    "form signature failure",
    "form not signed",
};

}  // namespace

std::string form_text(const char* data, int len) {
  if (data == nullptr) return {};
  // A negative length counts as 0 here: the text must then end in a NUL.
  if (len <= 0) return std::string(data);
  // The search stays within len bytes, so such data needs no NUL. With len 5 the bytes 'a', 'b',
  // 0, 'c', 'd' give "ab".
  const void* nul = std::memchr(data, 0, static_cast<size_t>(len));
  return std::string(data, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data)
                                          : static_cast<size_t>(len));
}

// "a=1&b&c=2" gives the items "a=" with "1" and "c=" with "2"; the field "b" is left out. When a
// strict parse fails, the fields before the bad one stay in the table.
bool form_parse(const std::string& text, bool strict, FormTable* table) {
  table->clear();
  size_t at = 0;
  // The bound includes text.size(), so an empty text or a trailing '&' yields one empty field,
  // which is skipped for want of a '='. After the last field, at becomes size + 1 and the loop
  // ends.
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    const size_t eq = field.find('=');
    if (eq != std::string::npos) {
      if (strict && field.find('=', eq + 1) != std::string::npos) {
        FORM_ERR(FORM_F_FORM_ALLOC_TABLE_BUF, FORM_R_DATA_PARSING_ERROR);
        return false;
      }
      // The '=' stays with the key, so key and value put together give the field exactly as it was
      // written. Merging and hashing rely on this.
      table->push_back({field.substr(0, eq + 1), field.substr(eq + 1)});
    }
    at = end + 1;
  }
  return true;
}

// With duplicate keys the first one wins. The pointer refers into the table and holds only while
// the table is unchanged.
const std::string* form_find(const FormTable& table, const char* key) {
  for (const FormItem& i : table)
    if (i.key == key) return &i.value;
  return nullptr;
}

std::string form_merge(const FormTable& table, bool values_only) {
  std::string out;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out.push_back('&');
    if (!values_only) out += table[i].key;
    out += table[i].value;
  }
  return out;
}

// "a%3D1&b=x+y%2" becomes "a=1b=x y%2". A decoded byte is not looked at again, so "%26" gives a
// '&' that stays, while a plain '&' is dropped.
std::string form_unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '&') continue;
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string form_escape(const std::string& s, const char* safe) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken as unsigned, so that c >> 4 below stays within 0 to 15 for bytes of 0x80 and
  // above.
  for (unsigned char c : s) {
    // strchr also finds the string's terminating NUL, so without the c != 0 test a zero byte would
    // pass unescaped instead of becoming "%00".
    if (is_alnum(c) || (c != 0 && safe != nullptr && std::strchr(safe, c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

BUFFER* FORM_unescape_data(const char* data, int len) {
  try {
    const std::string u = form_unescape(form_text(data, len));
    BUFFER* b = BUFFER_fill(u.data(), static_cast<int>(u.size()));
    if (b == nullptr) FORM_ERR(FORM_F_FORM_UNESCAPE_DATA, ERR_R_MALLOC_FAILURE);
    return b;
  } catch (const std::bad_alloc&) {
    FORM_ERR(FORM_F_FORM_UNESCAPE_DATA, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
}

// Runs the base64 encoder into a buffer sized beforehand, then escapes the text so that it can
// stand as a field value.
char* FORM_encode_value(const unsigned char* data, int len) {
  if (data == nullptr || len < 0 || len > (INT32_MAX / 4) * 3 - 64) {
    FORM_ERR(FORM_F_FORM_ENCODE_VALUE, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  try {
    // 64 characters and a line feed per 48 bytes, and the last line.
    std::string b64(static_cast<size_t>(len) / 48 * 65 + 80, '\0');
    ::EVP_ENCODE_CTX* ctx = ::EVP_ENCODE_CTX_new();
    if (ctx == nullptr) {
      FORM_ERR(FORM_F_FORM_ENCODE_VALUE, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
    int n = 0;
    int total = 0;
    ::EVP_EncodeInit(ctx);
    // The encoder writes whole lines here and keeps the rest for the final call. For 100 bytes
    // this gives two lines, 130 characters; the last 4 bytes then add 8 characters and a line
    // feed, 139 in all in a buffer of 210.
    bool ok = ::EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(b64.data()), &n, data, len) == 1;
    total = n;
    if (ok) {
      ::EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(b64.data()) + total, &n);
      total += n;
    }
    ::EVP_ENCODE_CTX_free(ctx);
    if (!ok) {
      FORM_ERR(FORM_F_FORM_ENCODE_VALUE, ERR_R_INTERNAL_ERROR);
      return nullptr;
    }
    b64.resize(static_cast<size_t>(total));
    // With no safe characters, '+', '/', '=' and the line feed become "%2B", "%2F", "%3D" and
    // "%0A". This keeps a second '=' out of the field, which a strict parse would refuse, and
    // saves the '+' from being read back as a space.
    char* out = dup_text(form_escape(b64, nullptr));
    if (out == nullptr) FORM_ERR(FORM_F_FORM_ENCODE_VALUE, ERR_R_MALLOC_FAILURE);
    return out;
  } catch (const std::bad_alloc&) {
    FORM_ERR(FORM_F_FORM_ENCODE_VALUE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
}

BUFFER* FORM_decode_value(const char* value) {
  if (value == nullptr) {
    FORM_ERR(FORM_F_FORM_DECODE_VALUE, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  try {
    const std::string b64 = form_unescape(value);
    // Keeps the length within the int that the decoder takes.
    if (b64.size() > static_cast<size_t>(INT32_MAX / 2)) {
      FORM_ERR(FORM_F_FORM_DECODE_VALUE, FORM_R_DATA_PARSING_ERROR);
      return nullptr;
    }
    std::string out(b64.size() / 4 * 3 + 80, '\0');
    ::EVP_ENCODE_CTX* ctx = ::EVP_ENCODE_CTX_new();
    if (ctx == nullptr) {
      FORM_ERR(FORM_F_FORM_DECODE_VALUE, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
    int n = 0;
    ::EVP_DecodeInit(ctx);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The decoder gives a negative value for bad input, 0 once it has met the end of the data and
    // 1 when more may follow, so 0 is a success too.
    bool ok = ::EVP_DecodeUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(b64.data()),
                                 static_cast<int>(b64.size())) >= 0;
    int total = n;
    if (ok) {
      // Fails when an incomplete group of characters is left over, which catches a value that was
      // cut short.
      ok = ::EVP_DecodeFinal(ctx, o + total, &n) == 1;
      total += n;
    }
    ::EVP_ENCODE_CTX_free(ctx);
    if (!ok) {
      FORM_ERR(FORM_F_FORM_DECODE_VALUE, FORM_R_DATA_PARSING_ERROR);
      return nullptr;
    }
    BUFFER* b = BUFFER_fill(out.data(), total);
    if (b == nullptr) FORM_ERR(FORM_F_FORM_DECODE_VALUE, ERR_R_MALLOC_FAILURE);
    return b;
  } catch (const std::bad_alloc&) {
    FORM_ERR(FORM_F_FORM_DECODE_VALUE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
}

char* FORM_X509_encode(X509* cert) {
  // A NULL certificate is given the length -1, so it takes the same way out as one that cannot be
  // encoded.
  const int n = cert != nullptr ? i2d_X509(cert, nullptr) : -1;
  if (n <= 0) {
    FORM_ERR(FORM_F_FORM_X509_ENCODE, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  auto* der = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (der == nullptr) {
    FORM_ERR(FORM_F_FORM_X509_ENCODE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  unsigned char* w = der;
  // i2d_X509 moves w, while der keeps the start for encoding and release. A second length that
  // differs from the first is treated as a failure.
  char* out = i2d_X509(cert, &w) == n ? FORM_encode_value(der, n) : nullptr;
  std::free(der);
  if (out == nullptr) FORM_ERR(FORM_F_FORM_X509_ENCODE, ERR_R_INTERNAL_ERROR);
  return out;
}

// The caller owns the certificate returned. The decoded bytes are released here, whether or not
// they could be read as one.
X509* FORM_X509_decode(const char* value) {
  BUFFER* der = FORM_decode_value(value);
  if (der == nullptr) return nullptr;
  const unsigned char* p = der->data;
  X509* x = p != nullptr ? d2i_X509(nullptr, &p, der->length) : nullptr;
  BUFFER_free(der);
  return x;
}

int FORM_get_version(const char* block) {
  if (block == nullptr) {
    FORM_ERR(FORM_F_ALLOC_TABLE, FORM_R_TABLE_ALLOCATION_ERROR);
    return 0;
  }
  try {
    FormTable t;
    if (!form_parse(block, true, &t)) return 0;
    const std::string* v = form_find(t, "SignVersion=");
    // A version 4 block is the bare value without any field, so a missing version field is how it
    // is recognised.
    if (v == nullptr) return 4;
    // The size test refuses longer numbers such as "12" and "05", which the first character alone
    // would not settle.
    if (v->size() == 1 && (*v)[0] >= '1' && (*v)[0] <= '5') return (*v)[0] - '0';
    FORM_ERR(FORM_F_FORM_VERIFY, FORM_R_UNKNOWN_SIGNATURE_VERSION);
    return 0;
  } catch (const std::bad_alloc&) {
    FORM_ERR(FORM_F_ALLOC_TABLE, FORM_R_TABLE_ALLOCATION_ERROR);
    return 0;
  }
}

BUFFER* FORM_CMS_decode(const char* block) {
  const int version = FORM_get_version(block);
  if (version == 0) return nullptr;
  if (version == 1 || version == 2) return nullptr;
  // The whole block is the value here; for versions 3 and 5 it must first be taken out of the
  // "Signature=" field.
  if (version == 4) return FORM_decode_value(block);
  try {
    FormTable t;
    if (!form_parse(block, true, &t)) return nullptr;
    const std::string* v = form_find(t, "Signature=");
    if (v == nullptr) {
      FORM_ERR(FORM_F_FORM_VERIFY, FORM_R_DATA_PARSING_ERROR);
      return nullptr;
    }
    return FORM_decode_value(v->c_str());
  } catch (const std::bad_alloc&) {
    FORM_ERR(FORM_F_ALLOC_TABLE, FORM_R_TABLE_ALLOCATION_ERROR);
    return nullptr;
  }
}

const char* FORM_get_error_string(int result) {
  if (result >= 0 && result <= FORM_NOT_SIGNED) return kResultTexts[result];
  // The next call on the same thread overwrites this text. The longest int takes 11 characters, so
  // 24 and the NUL fit into the 32 bytes.
  thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "error number %i", result);
  return buf;
}

void ERR_load_FORM_strings() { ERR_load_lib_strings(ERR_LIB_FORM, FORM_str_functs, FORM_str_reasons); }

}  // namespace vorna
