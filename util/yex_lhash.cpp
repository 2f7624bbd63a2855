/*
 * Maps 32-bit keys to caller-owned pointers in a chained hash table that grows one bucket at a
 * time, so no single insertion rehashes everything. An insertion that brings the average chain
 * above five entries splits the bucket at p, and bucket_of uses p and maxp to tell which buckets
 * have been split already. Entries come from an atom list, while the bucket array is allocated
 * separately. The table does no locking of its own.
 */
#include "yex_lhash.h"

#include <cstring>

namespace {
const uint32_t lhash_prime = 1048583; // 0x100007
const size_t lhash_step = 256;

// Buckets below p are already split, so their keys use the doubled modulus. With maxp 16 and p 3,
// key 18 gives 2, which is below 3, and so goes to 18 % 32 = 18; key 21 gives 5 and stays there.
size_t bucket_of(const yex_lhash *lh, uint32_t key)
{
    size_t k = key % lhash_prime;
    size_t h = k % lh->maxp;
    if (h < lh->p)
        h = k % (2 * lh->maxp);
    return h;
}

// Grows the bucket array so that slot n exists; 0 or -1.
int grow(yex_lhash *lh, size_t n)
{
    if (n < lh->ntable)
        return 0;
    // One step is enough, as buckets are added singly and n is never more than one past the last
    // slot.
    size_t size = lh->ntable + lhash_step;
    auto *t = static_cast<yex_lhash_entry **>(lh->allocate(size * sizeof(yex_lhash_entry *)));
    if (t == nullptr)
        return -1;
    memset(t, 0, size * sizeof(yex_lhash_entry *));
    if (lh->table) {
        memcpy(t, lh->table, lh->ntable * sizeof(*t));
        lh->free(lh->table, lh->ntable * sizeof(*t));
    }
    lh->table = t;
    lh->ntable = size;
    return 0;
}

void split(yex_lhash *lh)
{
    size_t old = lh->p;
    size_t nb = lh->p + lh->maxp;
    // When memory is short nothing has changed yet: the chains just stay longer, and the next
    // insertion tries again.
    if (grow(lh, nb) != 0)
        return;
    // p must advance before the entries move, because bucket_of has to use the new modulus for the
    // old bucket. At maxp 16 and p 15, bucket 31 is added, and the round ends with maxp 32 and p
    // 0.
    lh->p++;
    if (lh->p == lh->maxp) {
        lh->maxp *= 2;
        lh->p = 0;
    }
    lh->ltable++;
    // Move the entries that now hash to the new bucket, keeping order.
    yex_lhash_entry **from = &lh->table[old];
    yex_lhash_entry **to = &lh->table[nb];
    while (*to)
        to = &(*to)->next;
    while (*from) {
        yex_lhash_entry *e = *from;
        if (bucket_of(lh, e->key) == nb) {
            *from = e->next;
            e->next = nullptr;
            *to = e;
            to = &e->next;
        } else {
            from = &e->next;
        }
    }
}
} // namespace

yex_lhash *yex_lhash_create(int (*equal)(void *a, void *b), yex_atom_alloc_t allocate, yex_atom_free_t free)
{
    auto *lh = static_cast<yex_lhash *>(allocate(sizeof(yex_lhash)));
    if (lh == nullptr)
        return nullptr;
    memset(lh, 0, sizeof *lh);
    lh->equal = equal;
    lh->allocate = allocate;
    lh->free = free;
    lh->maxp = 16;
    lh->ltable = 16;
    lh->entries = yex_atomlist_create(sizeof(yex_lhash_entry), 4096, allocate, free);
    if (lh->entries == nullptr || grow(lh, 0) != 0) {
        if (lh->entries)
            yex_atomlist_destroy(lh->entries);
        free(lh, sizeof(yex_lhash));
        return nullptr;
    }
    return lh;
}

void yex_lhash_destroy(yex_lhash *lh)
{
    // This releases all entries at once; the data they point to stays with the caller.
    yex_atomlist_destroy(lh->entries);
    lh->free(lh->table, lh->ntable * sizeof(*lh->table));
    lh->free(lh, sizeof(yex_lhash));
}

// Duplicates are not looked for: a second entry with the same key goes in front of the first.
// Returns -1 only when no entry can be allocated. The 81st entry causes the first split, of bucket
// 0 into 0 and 16.
int yex_lhash_enter(yex_lhash *lh, uint32_t key, void *data)
{
    auto *e = static_cast<yex_lhash_entry *>(yex_atomlist_get(lh->entries));
    if (e == nullptr)
        return -1;
    size_t b = bucket_of(lh, key);
    e->key = key;
    e->data = data;
    e->next = lh->table[b];
    lh->table[b] = e;
    lh->ndata++;
    if (lh->ndata > 5 * lh->ltable)
        split(lh);
    return 0;
}

// Even a lookup reorders the chain and counts its probes, so it needs the same exclusion as a
// change; yex_lhash_rosearch does neither.
void *yex_lhash_search(yex_lhash *lh, uint32_t key, void *data)
{
    lh->search_calls++;
    size_t b = bucket_of(lh, key);
    for (yex_lhash_entry **pp = &lh->table[b]; *pp; pp = &(*pp)->next) {
        lh->search_tests++;
        yex_lhash_entry *e = *pp;
        if (e->key == key && lh->equal(e->data, data)) {
            // Move to the front of its bucket.
            *pp = e->next;
            e->next = lh->table[b];
            lh->table[b] = e;
            return e->data;
        }
    }
    return nullptr;
}

void *yex_lhash_rosearch(const yex_lhash *lh, uint32_t key, void *data)
{
    for (yex_lhash_entry *e = lh->table[bucket_of(lh, key)]; e; e = e->next) {
        if (e->key == key && lh->equal(e->data, data))
            return e->data;
    }
    return nullptr;
}

void *yex_lhash_remove(yex_lhash *lh, uint32_t key, void *data)
{
    lh->remove_calls++;
    for (yex_lhash_entry **pp = &lh->table[bucket_of(lh, key)]; *pp; pp = &(*pp)->next) {
        lh->remove_tests++;
        yex_lhash_entry *e = *pp;
        if (e->key == key && lh->equal(e->data, data)) {
            void *stored = e->data;
            *pp = e->next;
            // The atom's first word, the entry's next, is overwritten here, so the entry must be
            // unlinked first. Buckets are never merged again.
            yex_atomlist_put(lh->entries, e);
            lh->ndata--;
            return stored;
        }
    }
    return nullptr;
}

void yex_lhash_iter(yex_lhash *lh, void (*f)(size_t bucket, uint32_t key, void *data))
{
    for (size_t b = 0; b < lh->ltable; b++) {
        for (yex_lhash_entry *e = lh->table[b]; e;) {
            // Only the entry passed to f may be removed: if f removed the following one, this
            // saved pointer would lead into the free list.
            yex_lhash_entry *next = e->next; // f may remove e
            f(b, e->key, e->data);
            e = next;
        }
    }
}

int yex_lhash_stat(yex_lhash *lh, yex_lhash_stats *sb)
{
    if (sb == nullptr)
        return -1;
    // -1 marks that no bucket has been measured yet, since 0 is a valid shortest length.
    int min = -1, max = 0;
    for (size_t b = 0; b < lh->ltable; b++) {
        int len = 0;
        for (yex_lhash_entry *e = lh->table[b]; e; e = e->next)
            len++;
        if (min < 0 || len < min)
            min = len;
        if (len > max)
            max = len;
    }
    sb->min_chain_length = min;
    sb->max_chain_length = max;
    sb->buckets = (int32_t)lh->ltable;
    sb->records = (int32_t)lh->ndata;
    sb->search_calls = lh->search_calls;
    sb->search_tests = lh->search_tests;
    sb->remove_calls = lh->remove_calls;
    sb->remove_tests = lh->remove_tests;
    return 0;
}
