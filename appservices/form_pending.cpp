// Stand-ins for the reading half of the CMS message object until it is in
// the library: each is weak and fails, so that no form of versions 3 to 5
// verifies without it.
#include "appservices/form_cms_read.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING int CMS_get_type(CMS*) { return 0; }
VORNA_PENDING int CMS_verify(CMS*, X509_STORE*, uint64_t, time_t) { return 0; }
VORNA_PENDING int CMS_update_detached(CMS*, const void*, int) { return 0; }

}  // namespace vorna
