/*
 * Builds, edits, encodes and decodes distinguished names held as a flat list of entries, where
 * neighbouring entries with equal set values form one RDN. Decoding fills the list and keeps the
 * bytes as read in a cache; encoding copies that cache and rebuilds it from the entries only when
 * modified is set, as adding or deleting an entry does. Copies are made by encoding and decoding
 * again. An entry has no link to its name, so code that changes one in place must set the name's
 * modified flag itself.
 */
#include "certmodel/x509_name.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace vorna {

namespace {

constexpr int kTypeKeep = -1;    // keep the value's type
constexpr int kTypeChoose = -2;  // choose it from the bytes

bool is_postal_lines(const X509_NAME_ENTRY* ne) {
  return ne->postal != nullptr && OBJ_obj2nid(ne->object) == NID_postalAddress;
}

int i2d_line(const ::ASN1_STRING* s, unsigned char** pp) { return i2d_ASN1_STRING_typed(s, pp); }

}  // namespace

// ---- Records ----

X509_NAME* X509_NAME_new() {
  auto* n = static_cast<X509_NAME*>(std::calloc(1, sizeof(X509_NAME)));
  if (n != nullptr) {
    n->entries = stack_new<X509_NAME_ENTRY>();
    n->bytes = BUF_MEM_new();
    n->modified = 1;
    if (n->entries != nullptr && n->bytes != nullptr) return n;
    stack_pop_free(n->entries, X509_NAME_ENTRY_free);
    BUF_MEM_free(n->bytes);
    std::free(n);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_NAME_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_NAME_free(X509_NAME* name) {
  if (name == nullptr) return;
  stack_pop_free(name->entries, X509_NAME_ENTRY_free);
  BUF_MEM_free(name->bytes);
  std::free(name);
}

X509_NAME_ENTRY* X509_NAME_ENTRY_new() {
  auto* ne = static_cast<X509_NAME_ENTRY*>(std::calloc(1, sizeof(X509_NAME_ENTRY)));
  if (ne != nullptr) {
    ne->value = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    if (ne->value != nullptr) return ne;
    std::free(ne);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_NAME_ENTRY_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_NAME_ENTRY_free(X509_NAME_ENTRY* ne) {
  if (ne == nullptr) return;
  ASN1_OBJECT_free(ne->object);
  vorna::ASN1_STRING_free(ne->value);
  stack_pop_free(ne->postal, vorna::ASN1_STRING_free);
  std::free(ne);
}

// ---- Entry codec ----

int i2d_X509_NAME_ENTRY(const X509_NAME_ENTRY* ne, unsigned char** pp) {
  if (ne == nullptr) return 0;
  const int o = i2d_ASN1_OBJECT(ne->object, nullptr);
  const bool lines = is_postal_lines(ne);
  const int v = lines ? i2d_ASN1_SET(ne->postal, nullptr, i2d_line, V_ASN1_SEQUENCE)
                      : i2d_ASN1_STRING_typed(ne->value, nullptr);
  // Capping both parts at a quarter of INT_MAX keeps o + v and the header added to it within int.
  // For a commonName with the PrintableString ab, o is 5 and v is 4, so the content is 9 and total
  // is 11.
  if (o <= 0 || v <= 0 || o > INT_MAX / 4 || v > INT_MAX / 4) return -1;
  const int total = ::ASN1_object_size(1, o + v, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, o + v, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_OBJECT(ne->object, pp);
  if (lines)
    i2d_ASN1_SET(ne->postal, pp, i2d_line, V_ASN1_SEQUENCE);
  else
    i2d_ASN1_STRING_typed(ne->value, pp);
  return total;
}

// Decodes into *a when there is one, otherwise into a new entry. On failure only an entry made
// here is freed; one passed in stays with the caller, perhaps partly overwritten.
X509_NAME_ENTRY* d2i_X509_NAME_ENTRY(X509_NAME_ENTRY** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_NAME_ENTRY, pp, length);
  X509_NAME_ENTRY* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_NAME_ENTRY_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->object);
  if (ok) {
    // A reused entry may hold lines from an earlier decode, and is_postal_lines would prefer them
    // to the new value when encoding.
    stack_pop_free(ret->postal, vorna::ASN1_STRING_free);
    ret->postal = nullptr;
    const int tag = f.next_tag();
    // The next tag tells the forms of a postalAddress apart: an OCTET STRING or a plain string
    // goes to value, a SEQUENCE of strings goes to postal.
    if (OBJ_obj2nid(ret->object) == NID_postalAddress && tag == V_ASN1_OCTET_STRING) {
      ok = f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->value);
    } else if (OBJ_obj2nid(ret->object) == NID_postalAddress && tag == V_ASN1_SEQUENCE) {
      const unsigned char* q = f.pos();
      ret->postal = d2i_ASN1_SET<::ASN1_STRING>(nullptr, &q, f.left(), &vorna::d2i_ASN1_PRINTABLE,
                                                vorna::ASN1_STRING_free, V_ASN1_SEQUENCE);
      ok = ret->postal != nullptr ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
      // Text left from an earlier decode has to go, because X509_NAME_split uses the lines only
      // when value is empty.
      if (ok && ret->value != nullptr) {
        ::ASN1_STRING_set(ret->value, "", 0);
      }
    } else {
      ok = f.member(&vorna::d2i_ASN1_PRINTABLE, &ret->value);
    }
  }
  if (ok) ok = f.close();
  if (!ok) {
    if (made) X509_NAME_ENTRY_free(ret);
    return nullptr;
  }
  // The RDN index is not part of the entry's DER. d2i_X509_NAME and X509_NAME_add_entry set it
  // after this call, and a copy from X509_NAME_ENTRY_dup starts at 0.
  ret->set = 0;
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

// ---- Name codec ----

namespace {

// Rebuilds the cache from the entries; false when it cannot grow.
bool rebuild(X509_NAME* name) {
  // Works in two passes: the first adds up the entry lengths of each RDN in the size field of its
  // first entry, the second writes the headers from those sizes. For a single entry of 11 bytes,
  // size is 11, the SET takes 13 bytes and the whole name 15.
  const int n = stack_num(name->entries);
  long content = 0;
  X509_NAME_ENTRY* first = nullptr;
  for (int i = 0; i < n; ++i) {
    X509_NAME_ENTRY* ne = stack_value(name->entries, i);
    if (first == nullptr || ne->set != stack_value(name->entries, i - 1)->set) {
      if (first != nullptr) content += ::ASN1_object_size(1, first->size, V_ASN1_SET);
      first = ne;
      first->size = 0;
    }
    const int l = i2d_X509_NAME_ENTRY(ne, nullptr);
    if (l < 0) return false;
    if (first->size > INT_MAX / 4 - l) return false;
    first->size += l;
  }
  if (first != nullptr) content += ::ASN1_object_size(1, first->size, V_ASN1_SET);
  if (content > INT_MAX / 4) return false;
  const int total = ::ASN1_object_size(1, static_cast<int>(content), V_ASN1_SEQUENCE);
  // BUF_MEM_grow returns the new length, so a result other than total is a failure. It may move
  // the buffer, so data is read only afterwards.
  if (BUF_MEM_grow(name->bytes, total) != total) return false;
  auto* p = reinterpret_cast<unsigned char*>(name->bytes->data);
  ::ASN1_put_object(&p, 1, static_cast<int>(content), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  for (int i = 0; i < n; ++i) {
    X509_NAME_ENTRY* ne = stack_value(name->entries, i);
    if (i == 0 || ne->set != stack_value(name->entries, i - 1)->set)
      ::ASN1_put_object(&p, 1, ne->size, V_ASN1_SET, V_ASN1_UNIVERSAL);
    i2d_X509_NAME_ENTRY(ne, &p);
  }
  return true;
}

}  // namespace

int i2d_X509_NAME(X509_NAME* name, unsigned char** pp) {
  if (name == nullptr) return 0;
  if (name->modified) {
    // On failure modified stays set, so the next call tries again instead of copying a cache that
    // was not completed.
    if (!rebuild(name)) return -1;
    name->modified = 0;
  }
  const int n = name->bytes->length;
  if (pp != nullptr && *pp != nullptr) {
    std::memcpy(*pp, name->bytes->data, static_cast<size_t>(n));
    *pp += n;
  }
  return n;
}

X509_NAME* d2i_X509_NAME(X509_NAME** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_NAME, pp, length);
  X509_NAME* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_NAME_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  // Set before the old entries go, so a decode that fails into a given name cannot leave the old
  // cache standing for changed entries.
  ret->modified = 1;
  while (stack_num(ret->entries) > 0) X509_NAME_ENTRY_free(stack_delete(ret->entries, stack_num(ret->entries) - 1));
  bool ok = f.open();
  // Each pass reads one SET, and its entries share the number of the pass: an RDN with two
  // attributes followed by one with a single attribute gives the set values 0, 0, 1.
  for (int set = 0; ok && f.more(); ++set) {
    const unsigned char* q = f.pos();
    Stack<X509_NAME_ENTRY>* rdn =
        d2i_ASN1_SET<X509_NAME_ENTRY>(nullptr, &q, f.left(), &d2i_X509_NAME_ENTRY, X509_NAME_ENTRY_free);
    if (rdn == nullptr) {
      ok = f.fail(ASN1_R_NESTED_ASN1_ERROR);
      break;
    }
    ok = f.advance(q);
    for (int i = 0, n = stack_num(rdn); i < n; ++i) {
      X509_NAME_ENTRY* ne = stack_value(rdn, i);
      ne->set = set;
      // Once pushed, an entry belongs to ret. After a failure the entries of this RDN not yet
      // pushed are freed here, which is why the loop runs on; below, only the temporary stack
      // itself is freed.
      if (ok && !stack_push(ret->entries, ne)) ok = f.fail(ERR_R_MALLOC_FAILURE);
      if (!ok) X509_NAME_ENTRY_free(ne);
    }
    ::OPENSSL_sk_free(sk_raw(rdn));
  }
  if (ok) ok = f.close();
  if (ok) {
    // Keeps the element with its header exactly as read, so encoding an unchanged name gives the
    // same bytes, which a signature over them depends on.
    const long n = f.element_length();
    ok = n <= INT_MAX && BUF_MEM_grow(ret->bytes, static_cast<int>(n)) == n;
    if (ok)
      std::memcpy(ret->bytes->data, f.start(), static_cast<size_t>(n));
    else
      f.fail(ERR_R_MALLOC_FAILURE);
  }
  if (!ok) {
    if (made) X509_NAME_free(ret);
    return nullptr;
  }
  ret->modified = 0;
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

X509_NAME* X509_NAME_dup(X509_NAME* name) { return ASN1_dup(i2d_X509_NAME, d2i_X509_NAME, name); }

X509_NAME_ENTRY* X509_NAME_ENTRY_dup(const X509_NAME_ENTRY* ne) {
  return ASN1_dup(i2d_X509_NAME_ENTRY, d2i_X509_NAME_ENTRY, ne);
}

int X509_NAME_set(X509_NAME** field, X509_NAME* name) {
  if (field == nullptr || *field == nullptr) return 0;
  // Setting a field to the name it already holds changes nothing. Otherwise the old name is freed
  // only once the copy exists.
  if (*field != name) {
    X509_NAME* copy = X509_NAME_dup(name);
    if (copy != nullptr) {
      X509_NAME_free(*field);
      *field = copy;
    }
  }
  return *field != nullptr ? 1 : 0;
}

// ---- Entries ----

int X509_NAME_entry_count(const X509_NAME* name) { return name == nullptr ? 0 : stack_num(name->entries); }

X509_NAME_ENTRY* X509_NAME_get_entry(const X509_NAME* name, int loc) {
  if (name == nullptr || loc < 0 || loc >= stack_num(name->entries)) return nullptr;
  return stack_value(name->entries, loc);
}

int X509_NAME_get_index_by_OBJ(const X509_NAME* name, const ASN1_OBJECT* obj, int lastpos) {
  if (name == nullptr) return -1;
  // The search starts after lastpos, so passing the last hit finds the next one, and a negative
  // value starts at the front. A caller that loops must therefore stop at a negative result
  // instead of passing it back.
  if (lastpos < 0) lastpos = -1;
  for (int i = lastpos + 1, n = stack_num(name->entries); i < n; ++i)
    if (OBJ_cmp(stack_value(name->entries, i)->object, obj) == 0) return i;
  return -1;
}

int X509_NAME_get_index_by_NID(const X509_NAME* name, int nid, int lastpos) {
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr) return -2;
  return X509_NAME_get_index_by_OBJ(name, obj, lastpos);
}

int X509_NAME_get_text_by_OBJ(const X509_NAME* name, const ASN1_OBJECT* obj, char* buf, int len) {
  const int i = X509_NAME_get_index_by_OBJ(name, obj, -1);
  if (i < 0) return -1;
  const ::ASN1_STRING* v = stack_value(name->entries, i)->value;
  const int n = v != nullptr ? v->length : 0;
  if (buf == nullptr) return n;
  if (len < 1) return -1;
  // One byte is kept for the NUL: a value of 5 bytes with len 4 copies 3 bytes and returns 3. A
  // zero byte inside the value is copied too, so the result, not strlen, gives the count.
  const int c = n < len - 1 ? n : len - 1;
  if (c > 0) std::memcpy(buf, v->data, static_cast<size_t>(c));
  buf[c] = 0;
  return c;
}

int X509_NAME_get_text_by_NID(const X509_NAME* name, int nid, char* buf, int len) {
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr) return -1;
  return X509_NAME_get_text_by_OBJ(name, obj, buf, len);
}

X509_NAME_ENTRY* X509_NAME_delete_entry(X509_NAME* name, int loc) {
  if (name == nullptr || loc < 0 || loc >= stack_num(name->entries)) return nullptr;
  // The entry leaves the name without being freed, so the caller owns it from here.
  X509_NAME_ENTRY* ret = stack_delete(name->entries, loc);
  const int n = stack_num(name->entries);
  name->modified = 1;
  if (loc == n) return ret;
  // Closes the gap when the removed entry was alone in its RDN: with set values 0, 1, 2, deleting
  // the middle one gives prev 0 and next 2, so the last becomes 1. With 0, 1, 1, next is 1 and
  // nothing is renumbered.
  const int prev = loc != 0 ? stack_value(name->entries, loc - 1)->set : ret->set - 1;
  const int next = stack_value(name->entries, loc)->set;
  if (prev + 1 < next)
    for (int i = loc; i < n; ++i) stack_value(name->entries, i)->set--;
  return ret;
}

int X509_NAME_add_entry(X509_NAME* name, const X509_NAME_ENTRY* ne, int loc, int set) {
  if (name == nullptr || ne == nullptr) return 0;
  const int n = stack_num(name->entries);
  if (loc > n || loc < 0) loc = n;
  bool inc = false;
  // Joins the RDN of the entry before loc. At the front there is none, so the new entry becomes
  // RDN 0 and the others move up: 0, 1 turns into 0, 1, 2.
  if (set == -1) {
    if (loc == 0) {
      set = 0;
      inc = true;
    } else {
      set = stack_value(name->entries, loc - 1)->set;
    }
  } else {
    if (loc >= n)
      set = loc != 0 ? stack_value(name->entries, loc - 1)->set + 1 : 0;
    else
      set = stack_value(name->entries, loc)->set;
    inc = set == 0;
  }
  X509_NAME_ENTRY* copy = X509_NAME_ENTRY_dup(ne);
  if (copy == nullptr || !stack_insert(name->entries, copy, loc)) {
    X509_NAME_ENTRY_free(copy);
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_NAME_ADD_ENTRY, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  name->modified = 1;
  copy->set = set;
  if (inc)
    for (int i = loc + 1; i < n + 1; ++i) stack_value(name->entries, i)->set++;
  return 1;
}

X509_NAME_ENTRY* X509_NAME_ENTRY_create_by_OBJ(X509_NAME_ENTRY** ne, const ASN1_OBJECT* obj, int type,
                                               const unsigned char* bytes, int len) {
  X509_NAME_ENTRY* ret = ne == nullptr || *ne == nullptr ? X509_NAME_ENTRY_new() : *ne;
  if (ret == nullptr) return nullptr;
  if (!X509_NAME_ENTRY_set_object(ret, obj) || !X509_NAME_ENTRY_set_data(ret, type, bytes, len)) {
    // While *ne is still NULL, ret was made here and is freed; an entry the caller passed in is
    // left to the caller.
    if (ne == nullptr || ret != *ne) X509_NAME_ENTRY_free(ret);
    return nullptr;
  }
  if (ne != nullptr && *ne == nullptr) *ne = ret;
  return ret;
}

X509_NAME_ENTRY* X509_NAME_ENTRY_create_by_NID(X509_NAME_ENTRY** ne, int nid, int type, const unsigned char* bytes,
                                               int len) {
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_NAME_ENTRY_CREATE_BY_NID, X509_R_UNKNOWN_NID);
    return nullptr;
  }
  return X509_NAME_ENTRY_create_by_OBJ(ne, obj, type, bytes, len);
}

int X509_NAME_ENTRY_set_object(X509_NAME_ENTRY* ne, const ASN1_OBJECT* obj) {
  if (ne == nullptr || obj == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_NAME_ENTRY_SET_OBJECT, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Copied before the old object is freed, so obj may be the entry's own object and a failed copy
  // leaves the entry as it was.
  ASN1_OBJECT* copy = OBJ_dup(obj);
  if (copy == nullptr) return 0;
  ASN1_OBJECT_free(ne->object);
  ne->object = copy;
  return 1;
}

int X509_NAME_ENTRY_set_data(X509_NAME_ENTRY* ne, int type, const unsigned char* bytes, int len) {
  if (ne == nullptr || (bytes == nullptr && len != 0)) return 0;
  if (len < 0) len = static_cast<int>(std::strlen(reinterpret_cast<const char*>(bytes)));
  if (ne->value == nullptr && (ne->value = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING)) == nullptr) return 0;
  ::ERR_set_mark();
  const int ok = ::ASN1_STRING_set(ne->value, bytes != nullptr ? bytes : reinterpret_cast<const unsigned char*>(""), len);
  ::ERR_pop_to_mark();
  if (!ok) return 0;
  // The bytes are stored unconverted; type changes only the tag they are encoded with.
  if (type == kTypeChoose)
    ne->value->type = ::ASN1_PRINTABLE_type(bytes, len);
  else if (type != kTypeKeep)
    ne->value->type = type;
  return 1;
}

ASN1_OBJECT* X509_NAME_ENTRY_get_object(const X509_NAME_ENTRY* ne) { return ne == nullptr ? nullptr : ne->object; }

::ASN1_STRING* X509_NAME_ENTRY_get_data(const X509_NAME_ENTRY* ne) { return ne == nullptr ? nullptr : ne->value; }

}  // namespace vorna
