// Small helpers shared by the message library's source files.
#ifndef VORNA_MESSAGES_PK7_LOCAL_HPP
#define VORNA_MESSAGES_PK7_LOCAL_HPP

#include <cstdlib>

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

// The error entries a call pushed after *this was made are dropped again.
class QueueRewind {
 public:
  QueueRewind() {
    ERR_STATE* es = ERR_get_state();
    top_ = es != nullptr ? es->top : -1;
    bottom_ = es != nullptr ? es->bottom : -1;
  }
  void rewind() const {
    ERR_STATE* es = ERR_get_state();
    if (es == nullptr || top_ < 0) return;
    if (es->bottom != bottom_) {  // the ring wrapped: nothing older is left to keep
      ERR_clear_error();
      return;
    }
    while (es->top != top_) {
      const int i = es->top;
      if (es->err_data[i] != nullptr && (es->err_data_flags[i] & ERR_TXT_MALLOCED) != 0) std::free(es->err_data[i]);
      es->err_data[i] = nullptr;
      es->err_data_flags[i] = 0;
      es->err_buffer[i] = 0;
      es->err_file[i] = nullptr;
      es->err_line[i] = -1;
      es->top = (i + ERR_NUM_ERRORS - 1) % ERR_NUM_ERRORS;
    }
  }

 private:
  int top_;
  int bottom_;
};

}  // namespace vorna::pk7_local

#endif  // VORNA_MESSAGES_PK7_LOCAL_HPP
