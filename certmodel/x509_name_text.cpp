/*
 * Builds typed ASN.1 strings, name entries and request attributes from CP1251 text, and renders a
 * name back as one line. On the way in, a rule table gives the permitted lengths and string types
 * of an attribute, X509_ATTRIBUTE_fix_type settles the type, and the text is then encoded for that
 * type and stored. On the way out, X509_NAME_oneline collects the entries in CP1251, escapes bytes
 * while still in that set, and converts the finished line to the output character set last.
 * Helpers add their own error records before their callers do, so one failed add can leave
 * several. Two per-thread strings in X509_NAME_oneline are the working state kept between calls.
 */
#include "certmodel/x509_name_text.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/charset.hpp"
#include "core/charset_cp1251.hpp"
#include "core/osrand.hpp"

namespace vorna {

namespace {

// ---- Character classes ----

bool printable_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so without the second test a zero byte
  // would count as printable.
  return std::strchr(" '()+,-./:=?", c) != nullptr && c != 0;
}

// ---- Attribute rules ----

enum List { kDS, kIA5DS, kNumPrint, kNum, kPrint, kIA5 };

// min and max are inclusive and count characters, not encoded bytes. The list names the permitted
// string types in order of preference.
struct Rule {
  int nid;
  List list;
  int min;
  int max;
};

// The first row with a matching nid wins, so a second row for the same nid would have no effect.
// Equal bounds fix the length: a NID_INN value must have exactly 12 characters. Every min is at
// least 1, which X509_ATTRIBUTE_fix_type relies on to refuse text that counts as 0 characters.
constexpr Rule kRules[] = {
    {NID_CN, kDS, 1, 64},           {NID_C, kPrint, 2, 2},        {15, kDS, 1, 128},  // L
    {16, kDS, 1, 128},  // SP
    {17, kDS, 1, 64},   // O
    {18, kDS, 1, 64},   // OU
    {NID_Email, kIA5, 1, 255},      {49, kIA5DS, 1, 255},  // unstructuredName
    {54, kDS, 1, 255},   // challengePassword
    {99, kDS, 1, 128},   // givenName
    {100, kDS, 1, 128},  // SN
    {101, kDS, 1, 5},    // initials
    {105, kPrint, 1, 64},  // serialNumber
    {106, kDS, 1, 64},     // T
    {107, kDS, 1, 1024},   // description
    {221, kDS, 1, 128},    // STREET
    {NID_postalAddress, kDS, 1, 180},
    {223, kDS, 1, 128},  // pseudonym
    {NID_INN, kNumPrint, 12, 12},
    {335, kPrint, 1, 3},   // generationQualifier
    {336, kPrint, 1, 64},  // dnQualifier
    {NID_DC, kIA5, 1, 255},
    {NID_rnsFSS, kDS, 10, 10},
    {NID_kpFSS, kDS, 4, 4},
    {NID_OGRN, kNum, 13, 13},
    {NID_SNILS, kNum, 11, 11},
    {NID_OGRNIP, kNum, 15, 15},
};

const Rule* find_rule(int nid) {
  for (const Rule& r : kRules)
    if (r.nid == nid) return &r;
  return nullptr;
}

struct TypeList {
  const int* types;
  int n;
};

// Order matters here, because the fallback search takes the first type that fits. T61String
// accepts any bytes, so text outside the printable set becomes T61String under this list, but
// BMPString under kListDS4.
constexpr int kListDS[] = {V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING, V_ASN1_BMPSTRING, V_ASN1_UTF8STRING,
                           V_ASN1_UNIVERSALSTRING};
constexpr int kListDS4[] = {V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING, V_ASN1_UTF8STRING};
constexpr int kListIA5DS[] = {V_ASN1_IA5STRING,  V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING,
                              V_ASN1_BMPSTRING, V_ASN1_UTF8STRING,      V_ASN1_UNIVERSALSTRING};
constexpr int kListNumPrint[] = {V_ASN1_NUMERICSTRING, V_ASN1_PRINTABLESTRING};
constexpr int kListNum[] = {V_ASN1_NUMERICSTRING};
constexpr int kListPrint[] = {V_ASN1_PRINTABLESTRING};
constexpr int kListIA5[] = {V_ASN1_IA5STRING};

template <size_t N>
constexpr TypeList tl(const int (&a)[N]) {
  return {a, static_cast<int>(N)};
}

// The flags affect kDS alone; the other lists are the same under all flags.
TypeList list_of(List l, int flags) {
  switch (l) {
    case kDS:
      return (flags & X509_RULE_DS_NO_T61) ? tl(kListDS4) : tl(kListDS);
    case kIA5DS:
      return tl(kListIA5DS);
    case kNumPrint:
      return tl(kListNumPrint);
    case kNum:
      return tl(kListNum);
    case kPrint:
      return tl(kListPrint);
    case kIA5:
      return tl(kListIA5);
  }
  return {nullptr, 0};
}

void put(int func, int reason, int line) { ERR_put_error(ERR_LIB_X509, func, reason, "x509_name_text", line); }

// Zero and negative lengths both mean "up to the first NUL", so a text with an explicit length
// need not be terminated.
size_t text_len(const char* text, int len) { return len > 0 ? static_cast<size_t>(len) : std::strlen(text); }

}  // namespace

// ---- Strings ----

int ASN1_STRING_check_type(const char* text, int len, int type) {
  if (text == nullptr) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  switch (type) {
    // These types put no limit on the characters at this stage. For BMPString and UTF8String the
    // text is still CP1251 here, and a failed conversion shows up later, in
    // ASN1_STRING_encode_value.
    case V_ASN1_UTF8STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_BMPSTRING:
      return type;
    case V_ASN1_NUMERICSTRING:
      for (int i = 0; i < len; ++i)
        if (p[i] < '0' || p[i] > '9') return 0;
      return type;
    case V_ASN1_PRINTABLESTRING:
      // A len of 0 skips the loop, so empty text fits the type; there is no "up to the first NUL"
      // meaning in this function.
      for (int i = 0; i < len; ++i)
        if (!printable_char(p[i])) return 0;
      return type;
    case V_ASN1_IA5STRING:
      for (int i = 0; i < len; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return 0;
      return type;
    default:
      return 0;
  }
}

namespace {

using ValueConv = char* (*)(const char* src, int len, int* outlen);

// One value between the input code and a string type: the one-byte types are
// copied, BMPString and UTF8String converted with the given functions.
char* convert_value(const char* in, int* len, int type, ValueConv bmp, ValueConv utf8, int line) {
  char* r = nullptr;
  if (in != nullptr && len != nullptr) {
    const size_t n = text_len(in, *len);
    int out = 0;
    switch (type) {
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_T61STRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_VISIBLESTRING:
        // The bound keeps n + 1 from passing INT_MAX and lets n be stored as an int. The extra
        // byte holds a terminating NUL that is not counted in *len.
        r = n < INT_MAX ? static_cast<char*>(std::malloc(n + 1)) : nullptr;
        if (r != nullptr) {
          std::memcpy(r, in, n);
          r[n] = 0;
          out = static_cast<int>(n);
        }
        break;
      case V_ASN1_BMPSTRING:
        // Empty text bypasses the converter and yields a one-byte buffer with length 0, so that an
        // empty value is told apart from a failure, which is NULL.
        r = n == 0 ? static_cast<char*>(std::calloc(1, 1)) : bmp(in, static_cast<int>(n), &out);
        break;
      case V_ASN1_UTF8STRING:
        r = n == 0 ? static_cast<char*>(std::calloc(1, 1)) : utf8(in, static_cast<int>(n), &out);
        break;
      default:
        break;
    }
    // *len changes on success alone; after a failure the caller still has the length it passed in.
    if (r != nullptr) *len = out;
  }
  // One record stands for null arguments, an unsupported type, lack of memory and a failed
  // conversion. The line comes from the caller, which tells encoding from decoding.
  if (r == nullptr) put(X509_F_STRING_VALUE, ERR_R_INTERNAL_ERROR, line);
  return r;
}

}  // namespace

char* ASN1_STRING_encode_value(const char* text, int* len, int type) {
  return convert_value(text, len, type, ansi2unicode, ansi2utf8, __LINE__);
}

char* ASN1_STRING_decode_value(const char* data, int* len, int type) {
  return convert_value(data, len, type, unicode2ansi, utf82ansi, __LINE__);
}

int ASN1_STRING_assign(::ASN1_STRING* str, const char* text, int len, int type) {
  if (str == nullptr || text == nullptr) return 0;
  int n = len;
  char* enc = ASN1_STRING_encode_value(text, &n, type);
  if (enc == nullptr) return 0;
  ::ERR_set_mark();
  // ASN1_STRING_set copies the bytes, so enc is released whatever the result. The mark set before
  // the call and popped after it drops errors the call itself queued, while older ones stay.
  const int ok = ::ASN1_STRING_set(str, enc, n);
  ::ERR_pop_to_mark();
  std::free(enc);
  if (!ok) return 0;
  // The type is changed after the bytes are stored, so a failed call leaves the old type in place.
  str->type = type;
  return 1;
}

// ---- Type choice ----

int X509_ATTRIBUTE_fix_type(int nid, int* type, const char* text, int len, int flags) {
  // Declared ahead of the first goto, because C++ forbids a jump to fail past an initialised
  // variable that is still in scope there.
  const Rule* rule = nullptr;
  if (text == nullptr || type == nullptr) goto fail;
  // Unlike in X509_NAME_add, a len of 0 stays an empty value here. It then fails the length check
  // unless X509_RULE_NO_LENGTH is set.
  if (len < 0) len = static_cast<int>(std::strlen(text));
  rule = find_rule(nid);
  if (rule == nullptr) {
    put(X509_F_X509_ATTRIBUTE_FIX_TYPE, ERR_R_INTERNAL_ERROR, __LINE__);
    goto fail;
  }
  if (!(flags & X509_RULE_NO_LENGTH)) {
    // Characters as UCS-2 units of the text; 0 when it does not convert.
    int count = 0;
    if (len > 0) {
      // A CP1251 byte becomes one two-byte unit, so this is enough room. Twelve digits give u = 24
      // and count = 12, which meets the NID_INN rule.
      std::string w(2 * static_cast<size_t>(len), '\0');
      const int u = cp1251_to_ucs2be(reinterpret_cast<const unsigned char*>(text), len,
                                     reinterpret_cast<unsigned char*>(w.data()));
      if (u > 0) count = u / 2;
    }
    if (count < rule->min || count > rule->max) {
      put(X509_F_X509_ATTRIBUTE_FIX_TYPE, ERR_R_INTERNAL_ERROR, __LINE__);
      goto fail;
    }
  }
  {
    // First the requested type is tried, and kept if the list has it and the text fits. Otherwise,
    // unless X509_RULE_STRICT is set, the first fitting type of the list replaces it. For NID_INN,
    // "123456789012" requested as UTF8String is not in the list and ends up as NumericString;
    // requested as PrintableString it stays so.
    const TypeList l = list_of(rule->list, flags);
    for (int i = 0; i < l.n; ++i)
      if (l.types[i] == *type && ASN1_STRING_check_type(text, len, *type) == *type) return 1;
    if (flags & X509_RULE_STRICT) goto fail;
    for (int i = 0; i < l.n; ++i)
      if (ASN1_STRING_check_type(text, len, l.types[i]) == l.types[i]) {
        *type = l.types[i];
        return 1;
      }
    put(X509_F_X509_ATTRIBUTE_FIX_TYPE, ERR_R_INTERNAL_ERROR, __LINE__);
  }
fail:
  // This closing record comes on top of the one already added for an unknown nid, a wrong length
  // or no fitting type. A null pointer or a strict refusal leaves this one alone.
  put(X509_F_X509_ATTRIBUTE_FIX_TYPE, ERR_R_INTERNAL_ERROR, __LINE__);
  return 0;
}

// ---- Adding ----

namespace {

// A new string of the type holding the encoded text; NULL on failure.
::ASN1_STRING* encoded_string(const char* text, int len, int type) {
  int n = len;
  char* enc = ASN1_STRING_encode_value(text, &n, type);
  if (enc == nullptr) return nullptr;
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(type);
  ::ERR_set_mark();
  // The string gets its own copy of the encoded bytes, so enc can be released on both paths.
  // Errors queued by the set call are dropped, and callers add their own record instead.
  const bool ok = s != nullptr && ::ASN1_STRING_set(s, enc, n) != 0;
  ::ERR_pop_to_mark();
  std::free(enc);
  if (!ok) {
    vorna::ASN1_STRING_free(s);
    return nullptr;
  }
  return s;
}

X509_NAME_ENTRY* make_entry(int nid, const char* text, int len, int type) {
  const int func = X509_F_X509_NAME_ADD;
  // A postal address is held as a stack of strings in ne->postal, so it takes the second path;
  // other attributes get a single value.
  if (nid != NID_postalAddress) {
    int n = len;
    char* enc = ASN1_STRING_encode_value(text, &n, type);
    if (enc == nullptr) {
      put(func, ERR_R_INTERNAL_ERROR, __LINE__);
      return nullptr;
    }
    X509_NAME_ENTRY* ne =
        X509_NAME_ENTRY_create_by_OBJ(nullptr, OBJ_nid2obj(nid), type, reinterpret_cast<unsigned char*>(enc), n);
    // enc is released straight after the call, so the entry has to hold its own copy of the bytes.
    std::free(enc);
    if (ne == nullptr) put(func, ERR_R_INTERNAL_ERROR, __LINE__);
    return ne;
  }
  X509_NAME_ENTRY* ne = X509_NAME_ENTRY_new();
  if (ne == nullptr || !X509_NAME_ENTRY_set_object(ne, OBJ_nid2obj(nid)) ||
      (ne->postal = stack_new<::ASN1_STRING>()) == nullptr) {
    X509_NAME_ENTRY_free(ne);
    put(func, ERR_R_INTERNAL_ERROR, __LINE__);
    return nullptr;
  }
  // Lines of 30 characters, the last one shorter.
  for (int off = 0; off < len; off += 30) {
    const int piece = len - off < 30 ? len - off : 30;
    ::ASN1_STRING* line = encoded_string(text + off, piece, type);
    // A line that could not be pushed does not belong to the entry yet, so it is released
    // separately.
    if (line == nullptr || !stack_push(ne->postal, line)) {
      vorna::ASN1_STRING_free(line);
      X509_NAME_ENTRY_free(ne);
      put(func, ERR_R_INTERNAL_ERROR, __LINE__);
      return nullptr;
    }
  }
  return ne;
}

}  // namespace

int X509_NAME_add(X509_NAME* name, int nid, const char* text, int len, int type, int flags) {
  X509_NAME_ENTRY* ne = nullptr;
  int ok = 0;
  if (name == nullptr || text == nullptr) {
    put(X509_F_X509_NAME_ADD, ERR_R_INTERNAL_ERROR, __LINE__);
  } else {
    // The length is settled once here, so that the rule check and make_entry, which treat a len of
    // 0 differently, work on the same bytes.
    if (len <= 0) len = static_cast<int>(std::strlen(text));
    if (!X509_ATTRIBUTE_fix_type(nid, &type, text, len, flags)) {
      put(X509_F_X509_NAME_ADD, ERR_R_INTERNAL_ERROR, __LINE__);
      // The table is searched again to tell an unknown attribute from text that breaks a rule; the
      // unknown one gets an extra record.
      if (find_rule(nid) == nullptr) put(X509_F_X509_NAME_ENTRY_CREATE_BY_NID, X509_R_UNKNOWN_NID, __LINE__);
    } else if ((ne = make_entry(nid, text, len, type)) != nullptr) {
      // Position -1 appends the entry. The last argument is -1 to join it to the preceding RDN and
      // 0 to open a new one.
      ok = X509_NAME_add_entry(name, ne, -1, (flags & X509_RULE_JOIN_RDN) ? -1 : 0);
      if (!ok) put(X509_F_X509_NAME_ADD, ERR_R_INTERNAL_ERROR, __LINE__);
    }
  }
  // ne still belongs to this function after a successful add and is released then too, so the name
  // must not rely on this object.
  X509_NAME_ENTRY_free(ne);
  if (!ok) put(X509_F_X509_NAME_ADD, X509_R_ADD_FAILED, __LINE__);
  return ok;
}

int X509_ATTRIBUTES_add(Stack<X509_ATTRIBUTE>* attrs, int nid, const char* text, int len, int type, int flags) {
  const int func = X509_F_X509_ATTRIBUTES_ADD;
  X509_ATTRIBUTE* a = nullptr;
  ::ASN1_STRING* s = nullptr;
  bool ok = false;
  if (text != nullptr && len <= 0) len = static_cast<int>(std::strlen(text));
  if (attrs != nullptr && text != nullptr && X509_ATTRIBUTE_fix_type(nid, &type, text, len, flags)) {
    if ((s = encoded_string(text, len, type)) != nullptr &&
        (a = vorna::X509_ATTRIBUTE_create(nid, type, s)) != nullptr) {
      s = nullptr;  // the attribute holds it now
      ok = stack_push(attrs, a) != 0;
    }
  }
  if (ok) return 1;
  // The string has one owner at any time. If creating the attribute failed, s still holds it and a
  // is null; if the push failed, s was cleared and the string goes with the attribute.
  vorna::ASN1_STRING_free(s);
  X509_ATTRIBUTE_free(a);
  put(func, ERR_R_INTERNAL_ERROR, __LINE__);
  put(func, X509_R_ADD_FAILED, __LINE__);
  return 0;
}

// ---- One-line form ----

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Whether byte c is written as \xHH under output code `code`.
constexpr bool escaped(unsigned char c, int code) {
  // The byte tested is still CP1251 whatever the output code, since the line is converted after
  // escaping. That is why the three Cyrillic sets can share one rule and one set of exceptions.
  switch (code) {
    case SYMSET_NONE:
      return c < 0x20 || c > 0x7E;
    case SYMSET_CP1251:
    case SYMSET_KOI8R:
    case SYMSET_CP866:
      if (c == 0xA8 || c == 0xAB || c == 0xB8 || c == 0xB9 || c == 0xBB) return false;
      return c < 0x20 || (c >= 0x7F && c <= 0xBF);
    default:
      // Control bytes are escaped under every code: a raw NUL would cut the text.
      return c < 0x20 || c == 0x7F;
  }
}

// The escape rule of each output code as a table of 256 flags.
using EscapeTable = std::array<bool, 256>;
// The table is computed at compile time, so put_value needs one lookup per byte instead of the
// switch.
template <int Code>
constexpr EscapeTable make_escape_table() {
  EscapeTable t{};
  for (int c = 0; c < 256; ++c) t[c] = escaped(static_cast<unsigned char>(c), Code);
  return t;
}
constexpr EscapeTable kEscapeAscii = make_escape_table<SYMSET_NONE>();
constexpr EscapeTable kEscapeCyrillic = make_escape_table<SYMSET_CP1251>();
constexpr EscapeTable kEscapeControls = make_escape_table<SYMSET_UTF8>();

// The grouping must match the cases of escaped(): codes that share a table here have to share a
// rule there.
const EscapeTable& escape_table(int code) {
  if (code == SYMSET_NONE) return kEscapeAscii;
  if (code == SYMSET_CP1251 || code == SYMSET_KOI8R || code == SYMSET_CP866) return kEscapeCyrillic;
  return kEscapeControls;
}

// Appends the value bytes under the GeneralString and escape rules.
void put_value(std::string& out, const unsigned char* v, int n, int type, int code) {
  const EscapeTable& esc = escape_table(code);
  int step = 1;
  int first = 0;
  // A GeneralString made wholly of four-byte units with three leading zero bytes is read as one
  // character per unit. The bytes 00 00 00 41 00 00 00 42 give step 4 and first 3, and are written
  // as "AB". One unit with another leading byte makes the whole value go out byte by byte.
  if (type == V_ASN1_GENERALSTRING && n % 4 == 0 && n > 0) {
    bool wide = true;
    for (int i = 0; i < n && wide; i += 4)
      if (v[i] != 0 || v[i + 1] != 0 || v[i + 2] != 0) wide = false;
    if (wide) {
      step = 4;
      first = 3;
    }
  }
  // Room for every byte escaped, trimmed afterwards.
  const size_t start = out.size();
  // The division rounds up to the number of bytes visited. For n = 8, step 4 and first 3 it is (8
  // - 3 + 3) / 4 = 2, so 8 bytes are reserved.
  out.resize(start + 4 * static_cast<size_t>((n - first + step - 1) / step));
  char* w = out.data() + start;
  for (int i = first; i < n; i += step) {
    const unsigned char c = v[i];
    // An escaped byte takes four characters: 0x0A is written as \x0A.
    if (esc[c]) {
      w[0] = '\\';
      w[1] = 'x';
      w[2] = kHex[c >> 4];
      w[3] = kHex[c & 15];
      w += 4;
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

// The label of an entry: its short name, else the object's text (80 characters at most).
void put_label(std::string& out, const ASN1_OBJECT* obj) {
  const int nid = OBJ_obj2nid(obj);
  const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  if (sn != nullptr) {
    out += sn;
    return;
  }
  char buf[81];
  // The buffer starts as an empty string, so a missing object adds no label text.
  buf[0] = 0;
  if (obj != nullptr) i2t_ASN1_OBJECT(buf, sizeof buf, obj);
  out += buf;
}

// The entry's value in CP1251 (BMPString and UTF8String converted; bytes as
// they are when that fails) with its rendering rules applied. `scratch` is
// working room kept between calls.
void put_entry_value(std::string& out, const X509_NAME_ENTRY* ne, int code, std::string& scratch) {
  const unsigned char* v = nullptr;
  int n = 0;
  int type = 0;
  std::string joined;
  // A single value with bytes takes precedence over postal lines. The lines are joined before
  // conversion, and the type of the last one decides how the whole is read.
  if (ne->value != nullptr && ne->value->length > 0) {
    v = ne->value->data;
    n = ne->value->length;
    type = ne->value->type;
  } else if (stack_num(ne->postal) > 0) {
    for (int i = 0, k = stack_num(ne->postal); i < k; ++i) {
      const ::ASN1_STRING* l = stack_value(ne->postal, i);
      joined.append(reinterpret_cast<const char*>(l->data), static_cast<size_t>(l->length));
      type = l->type;
    }
    v = reinterpret_cast<const unsigned char*>(joined.data());
    n = static_cast<int>(joined.size());
  }
  if (n <= 0) return;
  if (type == V_ASN1_BMPSTRING || type == V_ASN1_UTF8STRING) {
    // n bytes are enough, as a character that takes one byte in CP1251 takes at least one in UTF-8
    // and two in UCS-2.
    scratch.resize(static_cast<size_t>(n));
    auto* w = reinterpret_cast<unsigned char*>(scratch.data());
    const int cn = type == V_ASN1_BMPSTRING ? ucs2be_to_cp1251(v, n, w) : utf8_to_cp1251(v, n, w);
    // On failure v and n still describe the original bytes, which are then written under the same
    // escape rules.
    if (cn >= 0) {
      v = w;
      n = cn;
    }
  }
  put_value(out, v, n, type, code);
}

char* oneline_fail() {
  put(X509_F_X509_NAME_ONELINE, ERR_R_MALLOC_FAILURE, __LINE__);
  return nullptr;
}

}  // namespace

char* X509_NAME_oneline(const X509_NAME* name, char* buf, int len) {
  const bool own = buf == nullptr;
  // At least one byte is needed for the terminating NUL.
  if (!own && len < 1) return oneline_fail();
  if (name == nullptr) {
    static constexpr char kNone[] = "NO X509_NAME";
    if (own) {
      char* r = static_cast<char*>(std::malloc(200));
      if (r == nullptr) return oneline_fail();
      std::memcpy(r, kNone, sizeof kNone);
      return r;
    }
    // The notice is cut to fit: with len 8 the caller gets the 7 characters "NO X509" and the NUL.
    const size_t n = sizeof kNone - 1 < static_cast<size_t>(len - 1) ? sizeof kNone - 1 : static_cast<size_t>(len - 1);
    std::memcpy(buf, kNone, n);
    buf[n] = 0;
    return buf;
  }
  const int code = X509_NAME_get_outsymset();
  // Per-thread working room: the text is rebuilt in place on every call.
  thread_local std::string text;
  thread_local std::string scratch;
  text.clear();
  for (int i = 0, k = stack_num(name->entries); i < k; ++i) {
    const X509_NAME_ENTRY* ne = stack_value(name->entries, i);
    const size_t mark = text.size();
    text += '/';
    put_label(text, ne->object);
    text += '=';
    put_entry_value(text, ne, code, scratch);
    // An entry that does not fit is removed whole, and the ones after it are left out, so no value
    // is cut in the middle. With len 10, "/C=RU" (5) fits, and "/O=Vorna" would make 13, more than
    // 9, so "/C=RU" is returned. The size is counted in CP1251 bytes, before conversion.
    if (!own && text.size() > static_cast<size_t>(len - 1)) {
      text.resize(mark);
      break;
    }
  }
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const int tl = static_cast<int>(text.size());
  // The output set: CP866 and KOI8-R by their tables, UTF-8 straight into
  // the result; codes 0, 1 and 4 keep the text.
  size_t room = static_cast<size_t>(tl);
  // A CP1251 character takes at most three bytes in UTF-8.
  if (code == SYMSET_UTF8) room *= 3;
  char* r = buf;
  if (own) {
    r = static_cast<char*>(std::malloc(room + 1 > 200 ? room + 1 : 200));
    if (r == nullptr) return oneline_fail();
  }
  int n = tl;
  if (code == SYMSET_UTF8) {
    if (!own && room > static_cast<size_t>(len - 1)) {
      // Convert into working room first: the caller's buffer may be too small.
      scratch.resize(room);
      n = cp1251_to_utf8(t, tl, reinterpret_cast<unsigned char*>(scratch.data()));
      // The line may pass the earlier check in CP1251 and still be too long in UTF-8. The call
      // then fails rather than shortening it, and the caller's buffer is untouched.
      if (n < 0 || n > len - 1) return oneline_fail();
      std::memcpy(r, scratch.data(), static_cast<size_t>(n));
    } else {
      n = cp1251_to_utf8(t, tl, reinterpret_cast<unsigned char*>(r));
      if (n < 0) {
        if (own) std::free(r);
        return oneline_fail();
      }
    }
  } else if (code == SYMSET_CP866 || code == SYMSET_KOI8R) {
    int cn = 0;
    char* conv = code == SYMSET_CP866 ? ansi2oem(text.data(), tl, &cn) : ansi2koi8(text.data(), tl, &cn);
    // conv is a separate buffer that is released on both paths; r is released on failure when it
    // was allocated here.
    if (conv == nullptr || (!own && cn > len - 1)) {
      std::free(conv);
      if (own) std::free(r);
      return oneline_fail();
    }
    std::memcpy(r, conv, static_cast<size_t>(cn));
    std::free(conv);
    n = cn;
  } else {
    // The text fits without a further check: the loop kept it within len - 1 for a caller's
    // buffer, and a new buffer has at least tl + 1 bytes.
    std::memcpy(r, t, static_cast<size_t>(tl));
  }
  r[n] = 0;
  return r;
}

}  // namespace vorna
