/*
 * Hands out fixed-size atoms cut from larger blocks, so that many small records cost few calls to
 * the caller's allocator. Returned atoms go on a last-in, first-out list threaded through their
 * own first word, and a new block is taken only when that list is empty. Blocks are freed only at
 * destroy, with atoms still in use.
 */
#include "yex_atomlist.h"

#include <cstdint>

yex_atomlist *yex_atomlist_create(size_t atom_size, size_t block_size, yex_atom_alloc_t allocate, yex_atom_free_t free)
{
    if (atom_size < 4)
        atom_size = 4;
    atom_size = (atom_size + 3) & ~(size_t)3;
    // The block's last 4 bytes link the blocks.
    if (block_size < atom_size + 4)
        return nullptr;
    // The link must fit behind the last atom: 12-byte atoms in a 4096-byte block give 341 and
    // leave exactly 4 bytes, while 16-byte atoms would fill it with 256 and so drop to 255.
    size_t n = block_size / atom_size;
    if (block_size - n * atom_size < 4)
        n--;
    auto *al = static_cast<yex_atomlist *>(allocate(sizeof(yex_atomlist)));
    if (al == nullptr)
        return nullptr;
    al->atom_size = atom_size;
    al->block_size = block_size;
    al->atoms_per_block = n;
    al->allocate = allocate;
    al->free = free;
    al->free_atoms = nullptr;
    al->block_head = nullptr;
    return al;
}

static void **block_link(yex_atomlist *al, void *block)
{
    return reinterpret_cast<void **>(static_cast<char *>(block) + al->block_size - sizeof(void *));
}

void *yex_atomlist_get(yex_atomlist *al)
{
    if (al->free_atoms == nullptr) {
        void *block = al->allocate(al->block_size);
        if (block == nullptr)
            return nullptr;
        *block_link(al, block) = al->block_head;
        al->block_head = block;
        // Thread the atoms in address order.
        char *b = static_cast<char *>(block);
        for (size_t i = 0; i < al->atoms_per_block; i++) {
            void *next = i + 1 < al->atoms_per_block ? b + (i + 1) * al->atom_size : nullptr;
            *reinterpret_cast<void **>(b + i * al->atom_size) = next;
        }
        al->free_atoms = b;
    }
    // The atom is not cleared: its first word still holds the old link.
    void *atom = al->free_atoms;
    al->free_atoms = *static_cast<void **>(atom);
    return atom;
}

void yex_atomlist_put(yex_atomlist *al, void *atom)
{
    *static_cast<void **>(atom) = al->free_atoms;
    al->free_atoms = atom;
}

void yex_atomlist_destroy(yex_atomlist *al)
{
    void *block = al->block_head;
    while (block) {
        // The link lies inside the block, so it is read before the block is freed.
        void *next = *block_link(al, block);
        al->free(block, al->block_size);
        block = next;
    }
    al->free(al, sizeof(yex_atomlist));
}
