// Small helpers shared by the message library's source files.
#ifndef VORNA_MESSAGES_PK7_LOCAL_HPP
#define VORNA_MESSAGES_PK7_LOCAL_HPP

#include "core/err.hpp"
#include "core/obj.hpp"
#include "messages/p7_asn1.hpp"

namespace vorna::pk7_local {

inline void p7err(int func, int reason) { VORNA_ERR(ERR_LIB_PKCS7, func, reason); }

// The message's content type, its alternate type when the main one is unset.
inline int type_nid(const PKCS7* p7) {
  if (p7 == nullptr) return NID_undef;
  return OBJ_obj2nid(p7->type != nullptr ? p7->type : p7->alt_type);
}

}  // namespace vorna::pk7_local

#endif  // VORNA_MESSAGES_PK7_LOCAL_HPP
