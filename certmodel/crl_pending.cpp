// Weak defaults of functions whose modules are not in the library yet: the
// module that builds one defines it and removes its line here.
#include "certmodel/crl.hpp"
#include "certmodel/pkcs10.hpp"

namespace vorna {

}  // namespace vorna
