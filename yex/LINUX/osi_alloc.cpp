// Kernel blocks with an allocation tracker, so that every block can be
// freed when the module is unloaded.
#include "osi.h"

#include "yex_atomlist.h"
#include "yex_lhash.h"

// Hands out zeroed kernel memory, from kmalloc when size and supply permit and from vmalloc
// otherwise, and records each block in a hash table so that unloading can free what is still held.
// The record is one 32-bit word from an atom pool: the block's address with its allocator in the
// low bits, which tells the free path whether to call kfree or vfree. The first allocation builds
// pool and table; osi_linux_free_yex_memory tears them down, and a later allocation would build
// them again. Changes to the table, the pool and the counters happen under yex_linux_alloc_sem.
#define MEM_KMALLOC 1
#define MEM_VMALLOC 2
// Block addresses are multiples of four, so their two low bits are zero and can carry the type: a
// vmalloc block at 0xd0801000 is stored as 0xd0801002, and MEMADDR gives 0xd0801000 back.
#define MEMTYPE(a) ((a) & 3u)
#define MEMADDR(a) ((a) & ~3u)
#define MAX_KMALLOC_SIZE 131055
#define MAX_BUCKET_LEN 30
#define STAT_INTERVAL 8192

DECLARE_MUTEX(yex_linux_alloc_sem);

namespace {
yex_atomlist *al_mem_pool; // tracker atoms: tagged block addresses
yex_lhash *lh_mem_htab;
int allocator_init;
int yex_linux_cur_allocs;
int yex_linux_total_allocs;
yex_lhash_stats yex_linux_lsb;
int yex_linux_hash_bucket_dist[MAX_BUCKET_LEN];
unsigned verify_walked;

uint32_t hash_key(uint32_t addr)
{
    // The shift drops the tag bits, so a tagged and a bare address give the same key. For 0x1000
    // the product is 1024 * 32786 = 33572864 and the key 623; larger products wrap at 32 bits
    // first.
    return ((addr >> 2) * 32786u) % 79367u;
}

int hash_equal(void *a, void *b)
{
    // The table holds tagged words while a lookup passes a bare address, so the tags must not take
    // part in the comparison.
    return MEMADDR(*static_cast<uint32_t *>(a)) == MEMADDR(*static_cast<uint32_t *>(b));
}

// The tracker's own storage comes from vmalloc.
void *local_alloc(size_t size) { return vmalloc(size); }
void local_free(void *p, size_t) { vfree(p); }

int linux_alloc_init()
{
    al_mem_pool = yex_atomlist_create(sizeof(uint32_t), 4096, local_alloc, local_free);
    if (al_mem_pool == nullptr) {
        printk("yex_osi_Alloc: Error in initialization(atomlist_create)\n");
        return 0;
    }
    lh_mem_htab = yex_lhash_create(hash_equal, local_alloc, local_free);
    if (lh_mem_htab == nullptr) {
        // The pool goes too, so a failed start leaves nothing half built and the next allocation
        // can try again from the beginning.
        yex_atomlist_destroy(al_mem_pool);
        al_mem_pool = nullptr;
        printk("yex_osi_Alloc: Error in initialization(lhash_create)\n");
        return 0;
    }
    return 1;
}

int chain_len[4096];

void count_chain(size_t bucket, uint32_t, void *)
{
    if (bucket < sizeof chain_len / sizeof chain_len[0])
        chain_len[bucket]++;
}

void get_hash_stats()
{
    yex_lhash_stat(lh_mem_htab, &yex_linux_lsb);
    memset(yex_linux_hash_bucket_dist, 0, sizeof yex_linux_hash_bucket_dist);
    memset(chain_len, 0, sizeof chain_len);
    yex_lhash_iter(lh_mem_htab, count_chain);
    for (size_t b = 0; b < lh_mem_htab->ltable && b < sizeof chain_len / sizeof chain_len[0]; b++) {
        // A bucket holding 3 blocks adds one to slot 3, and an empty one to slot 0. Chains of 30
        // or more have no slot and are only printed.
        if (chain_len[b] < MAX_BUCKET_LEN)
            yex_linux_hash_bucket_dist[chain_len[b]]++;
        else
            printk("yex_get_hash_stats: Warning! exceeded max bucket len %d\n", chain_len[b]);
    }
}

void free_block(uint32_t tagged)
{
    void *p = reinterpret_cast<void *>(MEMADDR(tagged));
    if (MEMTYPE(tagged) == MEM_KMALLOC)
        kfree(p);
    else
        vfree(p);
}

void verify_one(size_t bucket, uint32_t key, void *data)
{
    uint32_t tagged = *static_cast<uint32_t *>(data);
    verify_walked++;
    if (MEMTYPE(tagged) == MEM_KMALLOC) {
        // kmalloc memory lies in the kernel's linear mapping, so the distance from its start gives
        // the page frame number, which must be below the number of physical pages. vmalloc
        // addresses lie outside that mapping and get no such check.
        uint32_t index = (MEMADDR(tagged) - yex_linux_page_offset) >> PAGE_SHIFT;
        if (index >= num_physpages)
            printk("osi_linux_verify_alloced_memory: address 0x%x outside range, index=%d, key=%d\n",
                   MEMADDR(tagged), (int)bucket, (int)key);
    } else if (MEMTYPE(tagged) != MEM_VMALLOC) {
        printk("osi_linux_verify_alloced_memory: unknown type %d at 0x%x, index=%d\n", (int)MEMTYPE(tagged),
               MEMADDR(tagged), (int)bucket);
    }
}

void free_one(size_t, uint32_t, void *data) { free_block(*static_cast<uint32_t *>(data)); }
} // namespace

void *osi_linux_alloc(unsigned int asize)
{
    // Declared before the semaphore is taken, so its scope ends after up(): the global lock is not
    // waited for while the semaphore is held.
    osi_GlockDropped g; // allocation is a blocking step
    void *block = nullptr;
    uint32_t tag = MEM_KMALLOC;
    down(&yex_linux_alloc_sem);
    if (!allocator_init) {
        if (!linux_alloc_init())
            goto out;
        allocator_init = 1;
    }
    if (asize <= MAX_KMALLOC_SIZE)
        block = kmalloc(asize, GFP_KERNEL);
    // Reached for sizes over the limit and also when kmalloc failed, so a small block can come
    // from vmalloc. The tag, not the size, decides how it is freed.
    if (block == nullptr) {
        tag = MEM_VMALLOC;
        // Waiting cannot help a block larger than the vmalloc area: it
        // fails at once instead of holding the allocator for nine seconds.
        int attempts = asize <= VMALLOC_RESERVE ? 10 : 1;
        for (int tries = 0; tries < attempts; tries++) {
            block = __vmalloc(asize, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL);
            if (block)
                break;
            if (tries < attempts - 1) {
                // schedule_timeout returns early for a task still marked running, so the state
                // must be set before each pause. No pause follows the last attempt.
                get_current()->state = TASK_INTERRUPTIBLE;
                schedule_timeout(100);
            }
        }
        if (block == nullptr) {
            printk("yex_osi_Alloc: Can't vmalloc %d bytes.\n", asize);
            goto out;
        }
    }
    memset(block, 0, asize);
    {
        // The inner scope is needed because C++ forbids the earlier gotos to jump past an
        // initialised variable that is still in scope at the label.
        auto *atom = static_cast<uint32_t *>(yex_atomlist_get(al_mem_pool));
        if (atom == nullptr) {
            printk("yex_osi_Alloc: atomlist_get() failed.");
            free_block((uint32_t)(uintptr_t)block | tag);
            block = nullptr;
            goto out;
        }
        *atom = (uint32_t)(uintptr_t)block | tag;
        // A block that cannot be entered must be given back here: osi_linux_free releases only
        // what it finds in the table.
        if (yex_lhash_enter(lh_mem_htab, hash_key((uint32_t)(uintptr_t)block), atom) != 0) {
            yex_atomlist_put(al_mem_pool, atom);
            printk("yex_osi_Alloc: lhash_enter failed\n");
            free_block((uint32_t)(uintptr_t)block | tag);
            block = nullptr;
            goto out;
        }
    }
    yex_linux_cur_allocs++;
    yex_linux_total_allocs++;
    if (yex_linux_cur_allocs % STAT_INTERVAL == 0)
        get_hash_stats();
out:
    up(&yex_linux_alloc_sem);
    return block;
}

void osi_linux_free(void *addr)
{
    osi_GlockDropped g;
    uint32_t lookup = (uint32_t)(uintptr_t)addr;
    down(&yex_linux_alloc_sem);
    // The address of the local word serves as the search record. An address that is not in the
    // table, or a table not yet built, leads to the message below and nothing is freed.
    uint32_t *atom = lh_mem_htab
        ? static_cast<uint32_t *>(yex_lhash_remove(lh_mem_htab, hash_key(MEMADDR(lookup)), &lookup))
        : nullptr;
    if (atom) {
        uint32_t tagged = *atom;
        if (MEMTYPE(tagged) == MEM_KMALLOC || MEMTYPE(tagged) == MEM_VMALLOC)
            free_block(tagged);
        else
            printk("yex_osi_Free: Asked to free unknown type %d at 0x%x\n", (int)MEMTYPE(tagged), MEMADDR(tagged));
        yex_atomlist_put(al_mem_pool, atom);
        yex_linux_cur_allocs--;
    } else {
        printk("osi_linux_free: failed to remove chunk from hashtable\n");
    }
    up(&yex_linux_alloc_sem);
}

void osi_linux_verify_alloced_memory(void)
{
    down(&yex_linux_alloc_sem);
    if (lh_mem_htab) {
        // The callback has no argument for a running total, so it counts in a shared variable; the
        // reset and the walk must therefore stay under the semaphore.
        verify_walked = 0;
        yex_lhash_iter(lh_mem_htab, verify_one);
        if ((int)verify_walked != yex_linux_cur_allocs)
            printk("osi_linux_verify_alloced_memory: %d chunks of memory are not accounted for during verify!\n",
                   (int)verify_walked - yex_linux_cur_allocs);
    }
    up(&yex_linux_alloc_sem);
}

void osi_linux_free_yex_memory(void)
{
    down(&yex_linux_alloc_sem);
    if (allocator_init) {
        // The order matters: free_one reads each address out of its atom, so the blocks go first,
        // then the table that leads to the atoms, and the pool that holds them last.
        yex_lhash_iter(lh_mem_htab, free_one);
        yex_lhash_destroy(lh_mem_htab);
        yex_atomlist_destroy(al_mem_pool);
        lh_mem_htab = nullptr;
        al_mem_pool = nullptr;
        allocator_init = 0;
        yex_linux_cur_allocs = 0;
    }
    up(&yex_linux_alloc_sem);
}

int osi_linux_alloced_blocks(void) { return yex_linux_cur_allocs; }

// Finds a block only by its start address, with the two low bits ignored; a pointer further inside
// a block gives 0.
int osi_linux_is_alloced(const void *addr)
{
    uint32_t lookup = (uint32_t)(uintptr_t)addr;
    down(&yex_linux_alloc_sem);
    int found = lh_mem_htab && yex_lhash_rosearch(lh_mem_htab, hash_key(lookup), &lookup) != nullptr;
    up(&yex_linux_alloc_sem);
    return found;
}
