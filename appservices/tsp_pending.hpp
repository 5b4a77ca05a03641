// The reading half of the CMS object that time-stamp decoding and
// verification use, declared as messages/cms_read.hpp declares it; until that
// module is in the library, weak defaults in tsp_pending.cpp stand in.
#pragma once

#include <cstdint>
#include <ctime>

#include "messages/cms.hpp"

namespace vorna {

int CMS_get_type(CMS* cms);
int CMS_verify(CMS* cms, X509_STORE* store, uint64_t ignore_mask, time_t check_time);
BUFFER* CMS_get_content(CMS* cms);

}  // namespace vorna
