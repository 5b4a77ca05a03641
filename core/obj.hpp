// The object-identifier registry: NIDs, short names, long names and the DER
// content of identifiers, mapped onto each other. The 422 constant entries
// (core/obj_mac.hpp names them) are read-only; objects added at run time live
// in a hash table until OBJ_cleanup.
//
// ASN1_OBJECT is the toolkit's own record. libcrypto's object is opaque and
// carries libcrypto's NIDs: cross over only through OBJ_to_openssl and
// OBJ_from_openssl, which go by the DER content.
#pragma once

#include "core/obj_mac.hpp"
#include "core/openssl.hpp"

namespace vorna {

// Allocation flags of an object.
inline constexpr int ASN1_OBJECT_FLAG_DYNAMIC = 1;          // the record
inline constexpr int ASN1_OBJECT_FLAG_DYNAMIC_STRINGS = 4;  // sn and ln
inline constexpr int ASN1_OBJECT_FLAG_DYNAMIC_DATA = 8;     // data

struct ASN1_OBJECT {
  const char* sn;
  const char* ln;
  int nid;  // 0: not registered
  int length;
  const unsigned char* data;  // content octets of the DER encoding
  int flags;
};

// Library 8 and its function codes.
inline constexpr int ERR_LIB_OBJ = 8;
inline constexpr int OBJ_F_OBJ_CREATE = 100;
inline constexpr int OBJ_F_OBJ_DUP = 101;
inline constexpr int OBJ_F_OBJ_NID2LN = 102;
inline constexpr int OBJ_F_OBJ_NID2OBJ = 103;
inline constexpr int OBJ_F_OBJ_NID2SN = 104;
inline constexpr int OBJ_R_MALLOC_FAILURE = 100;
inline constexpr int OBJ_R_UNKNOWN_NID = 101;

// Registry entries come back as pointers into the constant table: never write
// through them. ASN1_OBJECT_free leaves them (flags 0) alone.
ASN1_OBJECT* OBJ_nid2obj(int n);
const char* OBJ_nid2sn(int n);
const char* OBJ_nid2ln(int n);
int OBJ_obj2nid(const ASN1_OBJECT* o);
int OBJ_sn2nid(const char* s);
int OBJ_ln2nid(const char* s);
ASN1_OBJECT* OBJ_txt2obj(const char* s, int no_name);
int OBJ_txt2nid(const char* s);
int OBJ_obj2txt(char* buf, int buf_len, const ASN1_OBJECT* a, int no_name);

int OBJ_new_nid(int num);
int OBJ_add_object(const ASN1_OBJECT* obj);
int OBJ_create(const char* oid, const char* sn, const char* ln);
int OBJ_create_objects(::BIO* in);
void OBJ_cleanup();

const void* OBJ_bsearch(const void* key, const void* base, int num, int size,
                        int (*cmp)(const void* key, const void* elem));

// Records: a new empty allocated object, a full allocated copy, the release
// of whatever parts the flags mark as allocated.
ASN1_OBJECT* ASN1_OBJECT_new();
ASN1_OBJECT* OBJ_dup(const ASN1_OBJECT* o);
void ASN1_OBJECT_free(ASN1_OBJECT* a);

// libcrypto's object with the same identifier (the caller frees it with
// ::ASN1_OBJECT_free), or NULL for an object without identifier.
::ASN1_OBJECT* OBJ_to_openssl(const ASN1_OBJECT* a);
// The toolkit's object for the identifier of a libcrypto object: the
// registry's entry when the identifier is registered, else a new allocated
// object with NID 0 (release with ASN1_OBJECT_free either way). libcrypto's
// NID is never looked at.
ASN1_OBJECT* OBJ_from_openssl(const ::ASN1_OBJECT* o);

}  // namespace vorna
