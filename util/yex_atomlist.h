// Atom list: a free list of fixed-size atoms carved from blocks (the
// allocation tracker's storage).
#pragma once
#include <cstddef>

typedef void *(*yex_atom_alloc_t)(size_t size);
typedef void (*yex_atom_free_t)(void *p, size_t size);

struct yex_atomlist {
    size_t atom_size;
    size_t block_size;
    size_t atoms_per_block;
    yex_atom_alloc_t allocate;
    yex_atom_free_t free;
    void *free_atoms; // each free atom's first word links the next
    void *block_head; // each block's last word links the next block
};

yex_atomlist *yex_atomlist_create(size_t atom_size, size_t block_size, yex_atom_alloc_t allocate, yex_atom_free_t free);
void *yex_atomlist_get(yex_atomlist *al);
void yex_atomlist_put(yex_atomlist *al, void *atom);
void yex_atomlist_destroy(yex_atomlist *al);
