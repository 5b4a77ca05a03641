// Text forms of arbitrary identifier content, checked against libcrypto's
// own text form wherever libcrypto accepts the encoding, and name look-ups
// of arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/err.hpp"
#include "core/obj.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000) return 0;
  auto* content = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (content == nullptr) return 0;
  if (size != 0) std::memcpy(content, data, size);
  vorna::ASN1_OBJECT o{nullptr, nullptr, 0, static_cast<int>(size), content, 0};

  char ours[2048];
  char small[5];
  const int n = vorna::OBJ_obj2txt(ours, sizeof ours, &o, 1);
  const int m = vorna::OBJ_obj2txt(small, sizeof small, &o, 1);
  if (m != n || std::strlen(small) > 4 || std::strncmp(small, ours, std::strlen(small)) != 0) std::abort();
  if (n < static_cast<int>(sizeof ours) && static_cast<int>(std::strlen(ours)) != n) std::abort();
  char named[256];
  vorna::OBJ_obj2txt(named, sizeof named, &o, 0);
  vorna::OBJ_obj2nid(&o);

  // libcrypto's decoder accepts only well-formed content; its text must
  // then be the same.
  std::string der{'\x06'};
  if (size < 128) {
    der += static_cast<char>(size);
  } else {
    der += '\x82';
    der += static_cast<char>(size >> 8);
    der += static_cast<char>(size & 0xff);
  }
  der.append(reinterpret_cast<const char*>(data), size);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ::ERR_set_mark();
  ::ASN1_OBJECT* lo = ::d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  if (lo != nullptr) {
    char theirs[2048];
    const int t = ::OBJ_obj2txt(theirs, sizeof theirs, lo, 1);
    if (t > 0 && t < static_cast<int>(sizeof theirs) && (t != n || std::strcmp(theirs, ours) != 0)) std::abort();
    vorna::ASN1_OBJECT* back = vorna::OBJ_from_openssl(lo);
    if (back == nullptr) std::abort();
    vorna::ASN1_OBJECT_free(back);
    ::ASN1_OBJECT_free(lo);
  }
  ::ERR_pop_to_mark();

  // The bytes as a name or a dotted text.
  std::string text(reinterpret_cast<const char*>(data), size);
  vorna::ASN1_OBJECT* t = vorna::OBJ_txt2obj(text.c_str(), 0);
  vorna::ASN1_OBJECT_free(t);
  vorna::OBJ_sn2nid(text.c_str());
  vorna::OBJ_ln2nid(text.c_str());
  vorna::ERR_clear_error();
  std::free(content);
  return 0;
}
