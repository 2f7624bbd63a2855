// Linear-hashing table (the allocation tracker's index).
#pragma once
#include <cstddef>
#include <cstdint>
#include "yex_atomlist.h"

struct yex_lhash_entry {
    yex_lhash_entry *next;
    void *data;
    uint32_t key;
};
static_assert(sizeof(yex_lhash_entry) == 12, "12-byte entry atoms");

struct yex_lhash {
    int (*equal)(void *a, void *b);
    yex_atom_alloc_t allocate;
    yex_atom_free_t free;
    size_t p;       // split pointer
    size_t maxp;    // base size
    size_t ndata;   // entries
    size_t ltable;  // active buckets
    size_t ntable;  // allocated bucket slots
    yex_lhash_entry **table;
    yex_atomlist *entries;
    int search_calls, search_tests, remove_calls, remove_tests;
};

// shortest chain, longest chain, buckets, entries, search operations,
// search probes, remove operations, remove probes
struct yex_lhash_stats {
    int32_t min_chain_length;
    int32_t max_chain_length;
    int32_t buckets;
    int32_t records;
    int32_t search_calls;
    int32_t search_tests;
    int32_t remove_calls;
    int32_t remove_tests;
};
static_assert(sizeof(yex_lhash_stats) == 32, "eight i32");

yex_lhash *yex_lhash_create(int (*equal)(void *a, void *b), yex_atom_alloc_t allocate, yex_atom_free_t free);
void yex_lhash_destroy(yex_lhash *lh);
int yex_lhash_enter(yex_lhash *lh, uint32_t key, void *data);
void *yex_lhash_search(yex_lhash *lh, uint32_t key, void *data);
void *yex_lhash_rosearch(const yex_lhash *lh, uint32_t key, void *data);
void *yex_lhash_remove(yex_lhash *lh, uint32_t key, void *data);
void yex_lhash_iter(yex_lhash *lh, void (*f)(size_t bucket, uint32_t key, void *data));
int yex_lhash_stat(yex_lhash *lh, yex_lhash_stats *sb);
