// Weak defaults of functions built by other modules at the same time.
#include "certmodel/t_text.hpp"

namespace vorna {

__attribute__((weak)) int ASN1_INTEGER_print_ex(const ::ASN1_INTEGER*, unsigned char*, int*, int) { return 0; }

}  // namespace vorna
