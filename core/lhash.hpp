// Linear hash table: grows and shrinks one bucket at a time, keyed by a hash
// and a compare callback over caller-owned items. Optionally mirrors each
// item into a node file named after its hash (no table of the library turns
// that on). Not locked: every shared table is guarded by its owner's lock.
#pragma once

#include <cstddef>

#include "core/openssl.hpp"

namespace vorna {

using LHASH_COMP_FN = int (*)(const void* a, const void* b);
using LHASH_HASH_FN = unsigned long (*)(const void* item);
using LHASH_FREE_FN = void (*)(void* item);
using LHASH_LOAD_FN = int (*)(const char* path, void** item);
using LHASH_WRITE_FN = int (*)(const char* path, const void* item);
using LHASH_DELCHECK_FN = int (*)(const void* item);
using LHASH_REMOVE_FN = void (*)(const char* path);
using LHASH_DOALL_FN = void (*)(void* item);
using LHASH_DOALL_ARG_FN = void (*)(void* item, void* arg);

struct LHASH_NODE {
  void* data;
  LHASH_NODE* next;
  unsigned long hash;
};

struct LHASH {
  LHASH_NODE** b;
  LHASH_COMP_FN comp;
  LHASH_HASH_FN hash;
  LHASH_FREE_FN free_item;
  LHASH_LOAD_FN load_node;
  LHASH_WRITE_FN write_node;
  LHASH_DELCHECK_FN delete_check;
  LHASH_REMOVE_FN remove_node;
  char* node_dir;
  unsigned int num_nodes;
  unsigned int num_alloc_nodes;
  unsigned int p;
  unsigned int pmax;
  unsigned long up_load;
  unsigned long down_load;
  unsigned long num_items;

  unsigned long num_expands;
  unsigned long num_expand_reallocs;
  unsigned long num_contracts;
  unsigned long num_contract_reallocs;
  unsigned long num_hash_calls;
  unsigned long num_comp_calls;
  unsigned long num_insert;
  unsigned long num_replace;
  unsigned long num_delete;
  unsigned long num_no_delete;
  unsigned long num_retrieve;
  unsigned long num_retrieve_miss;
  unsigned long num_hash_comps;

  int error;
};

LHASH* lh_new(LHASH_HASH_FN h, LHASH_COMP_FN c);
void lh_free(LHASH* lh);
void* lh_insert(LHASH* lh, void* data);
void* lh_delete(LHASH* lh, const void* data);
void* lh_retrieve(LHASH* lh, const void* data);
void lh_doall(LHASH* lh, LHASH_DOALL_FN func);
void lh_doall_arg(LHASH* lh, LHASH_DOALL_ARG_FN func, void* arg);
unsigned long lh_strhash(const char* c);
unsigned long lh_num_items(const LHASH* lh);

// File-backed mode.
char* hash2path(const char* prefix, unsigned long hash);
int write_node(LHASH* lh, const char* path, const char* text);
int flh_insert(LHASH* lh, const char* text, unsigned long hash);

}  // namespace vorna

namespace vorna {
// Statistics printers in the dependency's format, for the toolkit's tables.
void lh_stats_bio(const LHASH* lh, ::BIO* out);
void lh_node_stats_bio(const LHASH* lh, ::BIO* out);
void lh_node_usage_stats_bio(const LHASH* lh, ::BIO* out);
}  // namespace vorna
