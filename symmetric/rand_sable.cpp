// Hardware random-number card, reached through its vendor library.
#include <dlfcn.h>

#include <cstring>

#include "core/err.hpp"
#include "core/osrand.hpp"
#include "symmetric/rand_methods.hpp"

namespace vorna {
namespace {

constexpr char kCardLibrary[] = "libsobol.so";
constexpr int kCardBlock = 32;
constexpr int kMaxFailures = 6;  // the sixth failed read ends a draw

using sbisCard_fn = int (*)();
using sbGetRand_fn = int (*)(unsigned char*, int);

// Card state; reached only through the service, under lock 17.
struct CardState {
  unsigned char buf[kCardBlock];
  int pos;
  // Unread bytes of buf, starting at pos; 0 makes the next draw read the card.
  int count;
  int open;
};
CardState card{};
void* hDLL = nullptr;
sbisCard_fn p_sbisCard = nullptr;
sbGetRand_fn p_sbGetRand = nullptr;

// Clears the function pointers along with the library handle, since their addresses may no longer
// be valid. Wiping the state also resets open, so draws are refused until the next successful
// init.
int rand_close(CardState* st) {
  if (st == nullptr) return 0;
  if (hDLL != nullptr) ::dlclose(hDLL);
  hDLL = nullptr;
  p_sbisCard = nullptr;
  p_sbGetRand = nullptr;
  secure_zero(st, sizeof *st);
  return 1;
}

int init_failed() {
  VORNA_ERR(RAND_PSE_ERRLIB, RAND_F_SABLE_RAND_INIT, ERR_R_INTERNAL_ERROR);
  rand_close(&card);
  return 0;
}

const RAND_METHOD rand_sable_meth = {nullptr, sable_rand_bytes, sable_rand_cleanup, sable_rand_init, nullptr,
                                     nullptr, nullptr,          nullptr,            0};

}  // namespace

// Loads the library, resolves both functions and asks for the card, where 0 means success. A
// failure at any step closes everything again through init_failed; an open card returns 1 at once.
int sable_rand_init(void*, void*) {
  if (card.open) return 1;
  hDLL = ::dlopen(kCardLibrary, RTLD_NOW | RTLD_LOCAL);
  if (hDLL == nullptr) return init_failed();
  p_sbisCard = reinterpret_cast<sbisCard_fn>(::dlsym(hDLL, "sbisCard"));
  p_sbGetRand = reinterpret_cast<sbGetRand_fn>(::dlsym(hDLL, "sbGetRand"));
  if (p_sbisCard == nullptr || p_sbGetRand == nullptr) return init_failed();
  card.open = 1;
  if (p_sbisCard() != 0) return init_failed();
  return 1;
}

int sable_rand_bytes(unsigned char* buf, int num) {
  if (!card.open || buf == nullptr || num < 1) return 0;
  // Counts failed reads over the whole draw, not per block: in a 64-byte draw, three failures on
  // each of the two blocks end it.
  int failures = 0;
  int done = 0;
  while (done < num) {
    if (card.count == 0) {
      while (p_sbGetRand(card.buf, kCardBlock) != 0) {
        if (++failures == kMaxFailures) {
          // count is still 0 here, so the next draw starts with a new read. The caller's buffer
          // may already hold earlier blocks although the result is 0.
          secure_zero(card.buf, sizeof card.buf);
          VORNA_ERR(RAND_PSE_ERRLIB, RAND_F_SABLE_RAND_BYTES, ERR_R_INTERNAL_ERROR);
          return 0;
        }
      }
      card.count = kCardBlock;
      card.pos = 0;
    }
    // A draw of 40 bytes from an empty buffer takes 32, then 8 of the next block, and leaves 24
    // for the next call.
    int k = card.count < num - done ? card.count : num - done;
    std::memcpy(buf + done, card.buf + card.pos, static_cast<size_t>(k));
    // Bytes handed out never stay behind in the process-wide buffer.
    secure_zero(card.buf + card.pos, static_cast<size_t>(k));
    card.pos += k;
    card.count -= k;
    done += k;
  }
  return num;
}

int sable_rand_cleanup() { return rand_close(&card); }

const RAND_METHOD* RAND_sable() { return &rand_sable_meth; }

}  // namespace vorna
