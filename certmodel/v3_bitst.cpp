// The key usage and Netscape certificate type bit strings: bit tables,
// setters that only set bits, and the name-value text in both directions.
#include <climits>
#include <cstring>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_bcons_thunk.hpp"
#include "core/err.hpp"

namespace vorna {

// Converts bit string extensions between DER, flag words and lists of names. Two tables tie each
// bit number to a long and a short name, and each method entry carries its table in usr_data, so
// the same i2v and v2i functions serve both extensions. i2v walks the table and lists the long
// names of the bits that are set, while v2i looks up each given name and sets its bit. The encoder
// keeps the unused-bits count of a value that was read, so such a value is written back as it
// came.
const BIT_STRING_BITNAME ns_cert_type_table[] = {
    {0, "SSL Client", "client"},  {1, "SSL Server", "server"},     {2, "S/MIME", "email"},
    {3, "Object Signing", "objsign"}, {4, "Unused", "reserved"}, {5, "SSL CA", "sslCA"},
    {6, "S/MIME CA", "emailCA"},  {7, "Object Signing CA", "objCA"}, {-1, nullptr, nullptr},
};

// Bit 0 is the top bit of the first byte, so bit 8 is the top bit of a second one: decipherOnly
// alone is stored as 00 80. The entry with null names ends the table, and the loops stop on lname,
// not on -1.
const BIT_STRING_BITNAME key_usage_type_table[] = {
    {0, "Digital Signature", "digitalSignature"}, {1, "Non Repudiation", "nonRepudiation"},
    {2, "Key Encipherment", "keyEncipherment"},   {3, "Data Encipherment", "dataEncipherment"},
    {4, "Key Agreement", "keyAgreement"},         {5, "Certificate Sign", "keyCertSign"},
    {6, "CRL Sign", "cRLSign"},                   {7, "Encipher Only", "encipherOnly"},
    {8, "Decipher Only", "decipherOnly"},         {-1, nullptr, nullptr},
};

namespace {

::ASN1_STRING* bit_string_new() {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  if (s == nullptr) ::ERR_clear_error();
  return s;
}

// Sets bit n of bs for each bit n of flags from 0 to top, so flags 0x21 sets bits 0 and 5, Digital
// Signature and Certificate Sign in the key usage table. Flags above top are ignored and bits
// already set are never cleared. After a failure, bits set earlier in the loop remain.
int set_bits(::ASN1_STRING* bs, unsigned flags, int top, int func) {
  if (bs == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, func, X509V3_R_FAILED);
    return 0;
  }
  for (int n = 0; n <= top; ++n) {
    if ((flags & (1u << n)) == 0) continue;
    ::ERR_set_mark();
    const int ok = ::ASN1_BIT_STRING_set_bit(bs, n, 1);
    ::ERR_pop_to_mark();
    if (ok != 1) {
      VORNA_ERR(ERR_LIB_X509V3, func, X509V3_R_FAILED);
      return 0;
    }
  }
  return 1;
}

// bit_method puts the table into usr_data; this cast must match the type stored there.
const BIT_STRING_BITNAME* table_of(const X509V3_EXT_METHOD* method) {
  return method != nullptr ? static_cast<const BIT_STRING_BITNAME*>(method->usr_data) : nullptr;
}

}  // namespace

::ASN1_STRING* KEY_USAGE_new() { return bit_string_new(); }
void KEY_USAGE_free(::ASN1_STRING* a) { ::ASN1_STRING_free(a); }
::ASN1_STRING* NETSCAPE_CERT_TYPE_new() { return bit_string_new(); }
void NETSCAPE_CERT_TYPE_free(::ASN1_STRING* a) { ::ASN1_STRING_free(a); }

int KEY_USAGE_set(::ASN1_STRING* bs, unsigned flags) { return set_bits(bs, flags, 8, X509V3_F_KEY_USAGE_SET); }
int NETSCAPE_CERT_TYPE_set(::ASN1_STRING* bs, unsigned flags) {
  return set_bits(bs, flags, 7, X509V3_F_NETSCAPE_CERT_TYPE_SET);
}

::ASN1_STRING* d2i_ASN1_BIT_STRING(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, V_ASN1_BIT_STRING);
}

int i2d_ASN1_BIT_STRING(::ASN1_STRING* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  // Takes the generic path unless the value carries an explicit unused-bits count in its flags.
  // The length limit keeps the size sums below within an int.
  if ((a->flags & ASN1_STRING_FLAG_BITS_LEFT) == 0 || a->length < 0 || a->length > INT_MAX / 2)
    return i2d_ASN1_bytes(a, pp, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL);
  // A value as read: its unused-bits count and last byte written unchanged.
  const int len = a->length + 1;
  // One extra content byte holds the unused-bits count. Data A0 with 5 unused bits gives len 2 and
  // total 4, written as 03 02 05 A0.
  const int total = asn1_object_size(0, len, V_ASN1_BIT_STRING);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 0, len, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL);
  *(*pp)++ = static_cast<unsigned char>(a->flags & 0x07);
  // An empty value may have a null data pointer, which must not reach memcpy.
  if (a->length > 0) std::memcpy(*pp, a->data, static_cast<size_t>(a->length));
  *pp += a->length;
  return total;
}

CONF_VALUES* i2v_ASN1_BIT_STRING(const X509V3_EXT_METHOD* method, ::ASN1_STRING* bits, CONF_VALUES* list) {
  const BIT_STRING_BITNAME* t = table_of(method);
  if (t == nullptr || bits == nullptr) return list;
  // Names come out in table order with a null value; with no bit set the list is returned as it
  // was.
  for (; t->lname != nullptr; ++t)
    if (::ASN1_BIT_STRING_get_bit(bits, t->bitnum)) v3_add_value(t->lname, nullptr, &list);
  return list;
}

::ASN1_STRING* v2i_ASN1_BIT_STRING(const X509V3_EXT_METHOD* method, X509V3_CTX*, CONF_VALUES* values) {
  ::ASN1_STRING* bs = bit_string_new();
  if (bs == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_ASN1_BIT_STRING, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const BIT_STRING_BITNAME* table = table_of(method);
  for (int i = 0; i < conf_num(values); ++i) {
    ::CONF_VALUE* v = conf_value(values, i);
    // The search starts afresh for each value, so names may come in any order and may repeat. Both
    // short and long names match, case included, so the names written by i2v can be read back.
    const BIT_STRING_BITNAME* t = table;
    for (; t != nullptr && t->lname != nullptr; ++t)
      if (v->name != nullptr && (std::strcmp(v->name, t->sname) == 0 || std::strcmp(v->name, t->lname) == 0)) break;
    // Reaching the end of the table, or having no table, means the name is unknown. One such name
    // rejects the whole list and frees the bits collected so far.
    if (t == nullptr || t->lname == nullptr) {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_ASN1_BIT_STRING, X509V3_R_UNKNOWN_BIT_STRING_ARGUMENT);
      v3_conf_err(v);
      ::ASN1_STRING_free(bs);
      return nullptr;
    }
    ::ERR_set_mark();
    const int ok = ::ASN1_BIT_STRING_set_bit(bs, t->bitnum, 1);
    ::ERR_pop_to_mark();
    if (ok != 1) {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V2I_ASN1_BIT_STRING, ERR_R_MALLOC_FAILURE);
      ::ASN1_STRING_free(bs);
      return nullptr;
    }
  }
  return bs;
}

namespace {

// Both extensions hold a plain bit string, so they share the KEY_USAGE new and free functions and
// differ only in nid and table. The initialisers are positional and must keep the slot order of
// X509V3_EXT_METHOD.
constexpr X509V3_EXT_METHOD bit_method(int nid, const BIT_STRING_BITNAME* table) {
  return {nid,
          0,
          v3thunk::make<KEY_USAGE_new>,
          v3thunk::release<KEY_USAGE_free>,
          v3thunk::d2i<d2i_ASN1_BIT_STRING>,
          v3thunk::i2d<i2d_ASN1_BIT_STRING>,
          nullptr,
          nullptr,
          v3thunk::i2v<i2v_ASN1_BIT_STRING>,
          v3thunk::v2i<v2i_ASN1_BIT_STRING>,
          nullptr,
          nullptr,
          table,
          nullptr};
}

}  // namespace

X509V3_EXT_METHOD v3_nscert = bit_method(71, ns_cert_type_table);
X509V3_EXT_METHOD v3_key_usage = bit_method(83, key_usage_type_table);

}  // namespace vorna
