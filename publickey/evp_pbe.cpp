/*
 * Keeps one process-wide table of PBE records, sorted by pbe_nid and guarded by a single mutex.
 * Adding inserts a separately allocated record, and finding runs a binary search and hands out the
 * table's own record, not a copy. Cleanup frees the records and the table and resets the pointer,
 * so a later add starts a new table.
 */
#include "publickey/evp_pbe.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "core/err.hpp"

namespace vorna {
namespace {

std::mutex pbe_lock;
// Records are allocated one by one so that a found record stays where it is
// while others are added.
std::vector<EVP_PBE_CTL*>* pbe_algs = nullptr;

bool nid_less(const EVP_PBE_CTL* a, const EVP_PBE_CTL* b) { return a->pbe_nid < b->pbe_nid; }

}  // namespace

int EVP_PBE_alg_add(int nid, const EVP_CIPHER* cipher, const EVP_MD* md, EVP_PBE_KEYGEN keygen) {
  std::lock_guard<std::mutex> g(pbe_lock);
  EVP_PBE_CTL* rec = nullptr;
  try {
    if (pbe_algs == nullptr) pbe_algs = new std::vector<EVP_PBE_CTL*>();
    rec = new EVP_PBE_CTL{nid, cipher, md, keygen};
    auto at = std::upper_bound(pbe_algs->begin(), pbe_algs->end(), rec, nid_less);
    pbe_algs->insert(at, rec);
  } catch (const std::bad_alloc&) {
    // Reached with rec either null or allocated but not inserted, so the table never holds a freed
    // record.
    delete rec;
    VORNA_ERR(ERR_LIB_EVP, EVP_F_EVP_PBE_ALG_ADD, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

const EVP_PBE_CTL* EVP_PBE_find(int nid) {
  std::lock_guard<std::mutex> g(pbe_lock);
  if (pbe_algs == nullptr || nid == 0) return nullptr;
  EVP_PBE_CTL key{nid, nullptr, nullptr, nullptr};
  // The lower bound lands on the earliest added record of an NID.
  auto at = std::lower_bound(pbe_algs->begin(), pbe_algs->end(), &key, nid_less);
  if (at == pbe_algs->end() || (*at)->pbe_nid != nid) return nullptr;
  return *at;
}

void EVP_PBE_cleanup() {
  std::lock_guard<std::mutex> g(pbe_lock);
  if (pbe_algs == nullptr) return;
  for (EVP_PBE_CTL* r : *pbe_algs) delete r;
  delete pbe_algs;
  pbe_algs = nullptr;
}

}  // namespace vorna
