// Stand-ins for functions whose modules are not in the library yet. Each is
// weak: the module that builds one defines it with the same declaration and
// its definition replaces this one. Remove a part here once its module has
// landed.
#include "messages/pk7_doit.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

// Without the recipient key encryption a message with recipients cannot be
// made.
VORNA_PENDING int PKCS7_encrypt_cek_for_recipients(Stack<PKCS7_RECIP_INFO>* recipients, const unsigned char*, int,
                                                   long*) {
  if (stack_num(recipients) == 0) return 1;
  VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_PKCS7_DATAINIT, PKCS7_R_EVP_LIB);
  return 0;
}

}  // namespace vorna
