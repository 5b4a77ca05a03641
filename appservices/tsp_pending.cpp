// Weak stand-ins for the CMS reading functions (see tsp_pending.hpp): they
// recognise and open nothing.
#include "appservices/tsp_pending.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING int CMS_get_type(CMS*) { return 0; }
VORNA_PENDING int CMS_verify(CMS*, X509_STORE*, uint64_t, time_t) { return 0; }
VORNA_PENDING BUFFER* CMS_get_content(CMS*) { return nullptr; }

}  // namespace vorna
