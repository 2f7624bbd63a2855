// The page cache: pages hashed by (mapping, index), each on one of its
// mapping's lists (clean, dirty, locked for write-back) and on the least
// recently used list that reclaim walks; page locks; the generic file read,
// write and mapping code; truncation, invalidation and write-back; and the
// symbolic links kept in pages.
#include "vfs_private.h"

#include <cstdlib>
#include <vector>

using namespace lx;

namespace {
// Held for short steps, not while sleeping: code that waits for a page, calls the file system or
// drops what may be a last reference lets go first, since free_page_lx takes this mutex itself.
// page->mapping is set and cleared under it.
std::mutex &pagecache_mtx = *new std::mutex; // the hash, the mappings' lists and nrpages, the LRU

const unsigned page_hash_bits = 16;
// Heads of the chains linked through next_hash; 65536 of them.
struct page *page_hash_table[1u << page_hash_bits];
LIST_HEAD(page_lru); // pages in the cache, least recently used first
long nr_pages_live;  // allocated and not yet freed
// 0 until limit() has worked it out.
long page_limit;     // reclaim starts above this many

// Mixes the mapping's address with the index, then keeps the top 16 of the product's low 32 bits,
// so the result is 0 to 65535 and fits the table.
unsigned page_hashfn(struct address_space *mapping, unsigned long index)
{
    unsigned long h = (unsigned long)mapping / sizeof(struct inode) + index;
    h ^= h >> page_hash_bits;
    return (unsigned)(h * 2654435761u) >> (32 - page_hash_bits);
}

// Sets up the lists when a mapping gets its first page. Until then their next pointers are
// nullptr, which the write-back, truncation and invalidation code takes to mean that there are no
// pages.
void init_mapping_lists(struct address_space *mapping)
{
    if (mapping->clean_pages.next == nullptr)
        INIT_LIST_HEAD(&mapping->clean_pages);
    if (mapping->dirty_pages.next == nullptr)
        INIT_LIST_HEAD(&mapping->dirty_pages);
    if (mapping->locked_pages.next == nullptr)
        INIT_LIST_HEAD(&mapping->locked_pages);
}

// The caller must hold pagecache_mtx. The page comes back without a reference, so the caller has
// to take one before letting go of the lock if it goes on using the page.
struct page *hash_find_locked(struct address_space *mapping, unsigned long index)
{
    for (struct page *p = page_hash_table[page_hashfn(mapping, index)]; p; p = p->next_hash) {
        if (p->mapping == mapping && p->index == index)
            return p;
    }
    return nullptr;
}

// Takes the page out of the cache (lock held); the cache's reference stays
// for the caller to drop.
void remove_page_locked(struct page *page)
{
    struct address_space *mapping = page->mapping;
    // pprev_hash is the address of whichever pointer leads to this page, the bucket head or the
    // previous page's next_hash, so unlinking needs no walk along the chain.
    if (page->next_hash)
        page->next_hash->pprev_hash = page->pprev_hash;
    *page->pprev_hash = page->next_hash;
    page->next_hash = nullptr;
    page->pprev_hash = nullptr;
    list_del_init(&page->list);
    // Leaves lru as an empty list, which is how mark_page_accessed and release_run_accessed
    // recognise a page no longer in the cache.
    list_del_init(&page->lru);
    mapping->nrpages--;
    // Tells those waiting for the page lock that the page has left the cache; they test mapping
    // once they hold the lock.
    page->mapping = nullptr;
}

// Takes pagecache_mtx, so whoever drops a last reference must not hold it.
void free_page_lx(struct page *page)
{
    free(page->virtual_);
    free(page);
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    nr_pages_live--;
}

// Read from the environment once. A missing, zero, negative or unreadable value gives the default.
// The first call comes from page_cache_alloc under pagecache_mtx, so its later call without the
// lock finds the value set.
long limit()
{
    if (page_limit == 0) {
        const char *s = getenv("LINUX24_PAGE_LIMIT");
        long v = s ? strtol(s, nullptr, 0) : 0;
        page_limit = v > 0 ? v : 65536; // 256 MB
    }
    return page_limit;
}

// Sleeps until the page is unlocked and, with take, until this task has locked it. Those who want
// the lock wait exclusively, so that a wake-up needn't rouse them all to compete for it; plain
// waiters just want to see the page unlocked.
void __wait_on_page(struct page *page, bool take)
{
    struct task_struct *tsk = get_current();
    DECLARE_WAITQUEUE(wait, tsk);
    if (take)
        add_wait_queue_exclusive(&page->wait, &wait);
    else
        add_wait_queue(&page->wait, &wait);
    for (;;) {
        // The state is set before the test: an unlock between the test and schedule() then makes
        // the task runnable again, and the wake-up isn't lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (PageLocked(page)) {
            // Lets the file system push on the I/O that this wait is for.
            if (page->mapping && page->mapping->a_ops && page->mapping->a_ops->sync_page)
                page->mapping->a_ops->sync_page(page);
            schedule();
        }
        // Another task may have locked the page first; then the loop goes back to sleep.
        if (take ? !TryLockPage(page) : !PageLocked(page))
            break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&page->wait, &wait);
}

// The page at index, up to date and with a reference: found, or added and
// read through readpage (a read error leaves the page in the cache, not up
// to date, for the next reader to try again).
int get_uptodate_page(struct file *filp, struct address_space *mapping, unsigned long index, struct page **out)
{
    for (;;) {
        struct page *page = find_get_page(mapping, index);
        if (page == nullptr) {
            struct page *fresh = page_cache_alloc(mapping);
            if (fresh == nullptr)
                return -ENOMEM;
            // Another task added this index since the lookup: drop the fresh page and start over
            // to find theirs.
            if (add_to_page_cache_unique(fresh, mapping, index) != 0) {
                page_cache_release(fresh);
                continue;
            }
            // The page arrives locked from add_to_page_cache_unique, just as the other branch
            // locks it, so both reach readpage with the lock held. readpage unlocks it when the
            // read ends.
            page = fresh;
        } else {
            if (PageUptodate(page)) {
                *out = page;
                return 0;
            }
            lock_page(page);
            if (page->mapping == nullptr) { // truncated while we waited
                UnlockPage(page);
                page_cache_release(page);
                continue;
            }
            // Whoever held the lock may have been reading this very page, in which case there is
            // nothing left to read.
            if (PageUptodate(page)) {
                UnlockPage(page);
                *out = page;
                return 0;
            }
        }
        int err = mapping->a_ops->readpage(filp, page);
        if (err == 0 && !PageUptodate(page)) {
            wait_on_page(page); // a read that ends later
            if (!PageUptodate(page))
                err = -EIO;
        }
        if (err) {
            page_cache_release(page);
            return err;
        }
        *out = page;
        return 0;
    }
}

// The pages from index on, at most n, that are in the cache and up to
// date, each with a reference, found under one hold of the lock.
int find_get_uptodate_run(struct address_space *mapping, unsigned long index, int n, struct page **pages)
{
    // Stops at the first gap or stale page, so the run is contiguous and may be empty. It neither
    // waits nor reads, and leaves the LRU order to release_run_accessed.
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    int got = 0;
    for (; got < n; got++) {
        struct page *page = hash_find_locked(mapping, index + (unsigned long)got);
        if (page == nullptr || !PageUptodate(page))
            break;
        page_cache_get(page);
        pages[got] = page;
    }
    return got;
}

// mark_page_accessed and page_cache_release of each page of a run.
void release_run_accessed(struct page **pages, int n)
{
    {
        // One hold of the lock serves the whole run. The references are dropped after it, since
        // the last one would free the page and take the same mutex.
        std::lock_guard<std::mutex> lk(pagecache_mtx);
        for (int i = 0; i < n; i++) {
            struct page *page = pages[i];
            SetPageReferenced(page);
            if (page->mapping && !list_empty(&page->lru)) {
                list_del(&page->lru);
                list_add_tail(&page->lru, &page_lru);
            }
        }
    }
    for (int i = 0; i < n; i++)
        page_cache_release(pages[i]);
}

struct vm_operations_struct generic_file_vm_ops = {nullptr, nullptr, filemap_nopage};

// The link's text in its page, NUL-terminated, or an ERR_PTR.
char *page_getlink(struct dentry *dentry, struct page **ppage)
{
    struct address_space *mapping = dentry->d_inode->i_mapping;
    if (mapping->a_ops == nullptr || mapping->a_ops->readpage == nullptr)
        return static_cast<char *>(ERR_PTR(-EINVAL));
    // readpage serves as the filler, with nullptr in place of its file argument. The link's text
    // is page 0 of the inode.
    struct page *page = read_cache_page(mapping, 0, reinterpret_cast<filler_t *>(mapping->a_ops->readpage), nullptr);
    if (IS_ERR(page))
        return reinterpret_cast<char *>(page);
    // read_cache_page may return while the read is still under way.
    wait_on_page(page);
    if (!PageUptodate(page)) {
        page_cache_release(page);
        return static_cast<char *>(ERR_PTR(-EIO));
    }
    char *text = static_cast<char *>(kmap(page));
    // Callers treat the text as a C string, so without a NUL in the page they would run past its
    // end.
    if (memchr(text, 0, PAGE_SIZE) == nullptr) { // no room for a path's NUL
        page_cache_release(page);
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    }
    *ppage = page;
    // *ppage is set on success alone; the callers test it to know whether there is a page to unmap
    // and release.
    return text;
}
} // namespace

// ---- Pages ----

extern "C" struct page *page_cache_alloc(struct address_space *)
{
    lx::cond_yield(); // an allocation may wait for memory
    bool over;
    {
        std::lock_guard<std::mutex> lk(pagecache_mtx);
        // The limit is soft: if reclaim finds too little, the allocation goes ahead regardless.
        over = nr_pages_live >= limit();
    }
    if (over)
        reclaim_pages(limit() / 16 + 1, false);
    auto *page = static_cast<struct page *>(calloc(1, sizeof(struct page)));
    void *mem = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    if (page == nullptr || mem == nullptr) {
        free(page);
        free(mem);
        return nullptr;
    }
    // New pages start as zeros, so contents of freed memory don't turn up as file data.
    memset(mem, 0, PAGE_SIZE);
    page->virtual_ = mem;
    // The caller's reference; the cache adds its own on insertion.
    atomic_set(&page->count, 1);
    INIT_LIST_HEAD(&page->list);
    INIT_LIST_HEAD(&page->lru);
    init_waitqueue_head(&page->wait);
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    nr_pages_live++;
    return page;
}

// The caller must already hold a reference or pagecache_mtx, so that the page can't be freed
// before the count goes up.
extern "C" void page_cache_get(struct page *page) { atomic_inc(&page->count); }

extern "C" void page_cache_release(struct page *page)
{
    if (!atomic_dec_and_test(&page->count))
        return;
    // A cached page is kept by the cache's own reference, so reaching 0 with mapping still set
    // means that someone dropped one too many.
    if (page->mapping)
        panic("page_cache_release: last reference to page %lu, still in the page cache", page->index);
    free_page_lx(page);
}

// TryLockPage returns nonzero if the page was already locked; then this sleeps, so pagecache_mtx
// must not be held.
extern "C" void lock_page(struct page *page)
{
    if (TryLockPage(page))
        __wait_on_page(page, true);
}

// The caller needs a reference of its own, or the cache's: once PG_locked is clear another task
// may take the page over, and wake_up still uses page->wait.
extern "C" void UnlockPage(struct page *page)
{
    lx_clear_bit(PG_launder, &page->flags);
    if (!lx_test_and_clear_bit(PG_locked, &page->flags))
        panic("UnlockPage: page %lu is not locked", page->index);
    wake_up(&page->wait);
}

// Doesn't take the lock, so the page may be locked again by the time this returns.
extern "C" void wait_on_page(struct page *page)
{
    if (PageLocked(page))
        __wait_on_page(page, false);
}

extern "C" void mark_page_accessed(struct page *page)
{
    SetPageReferenced(page);
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    // Moves the page to the tail, the end that reclaim reaches last. A page already out of the
    // cache isn't on the list and stays off it.
    if (page->mapping && !list_empty(&page->lru)) {
        list_del(&page->lru);
        list_add_tail(&page->lru, &page_lru);
    }
}

// ---- The page cache ----

extern "C" struct page *find_get_page(struct address_space *mapping, unsigned long index)
{
    // The reference is taken under the lock that found the page, so reclaim, which needs the same
    // lock and a count of 1, can't free it in between. A lookup also counts as a use and moves the
    // page to the LRU's tail.
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    struct page *page = hash_find_locked(mapping, index);
    if (page) {
        page_cache_get(page);
        list_del(&page->lru);
        list_add_tail(&page->lru, &page_lru);
    }
    return page;
}

extern "C" struct page *find_lock_page(struct address_space *mapping, unsigned long index)
{
    for (;;) {
        struct page *page = find_get_page(mapping, index);
        if (page == nullptr)
            return nullptr;
        lock_page(page);
        // The page may have been truncated away while this slept for its lock; then the lookup
        // starts again and may find a new page or none.
        if (page->mapping == mapping && page->index == index)
            return page;
        UnlockPage(page);
        page_cache_release(page);
    }
}

// Looks for the index and inserts under one hold of the lock, so two tasks can't both add it; the
// loser gets -EEXIST and its page is unchanged. On success the page is locked and has two
// references, the caller's and the cache's. The caller must bring it up to date or unlock it.
extern "C" int add_to_page_cache_unique(struct page *page, struct address_space *mapping, unsigned long index)
{
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    if (hash_find_locked(mapping, index))
        return -EEXIST;
    init_mapping_lists(mapping);
    // Starts the page clean, not up to date and locked before it can be found, so others wait for
    // its contents.
    page->flags = (page->flags & ~((1UL << PG_uptodate) | (1UL << PG_error) | (1UL << PG_dirty) |
                                   (1UL << PG_referenced) | (1UL << PG_launder))) |
                  (1UL << PG_locked);
    page->mapping = mapping;
    page->index = index;
    atomic_inc(&page->count); // the cache's
    struct page **head = &page_hash_table[page_hashfn(mapping, index)];
    // Goes in at the head of its chain; the old first page's pprev_hash must now point at this
    // page's next_hash.
    page->next_hash = *head;
    if (*head)
        (*head)->pprev_hash = &page->next_hash;
    *head = page;
    page->pprev_hash = head;
    list_add(&page->list, &mapping->clean_pages);
    mapping->nrpages++;
    list_add_tail(&page->lru, &page_lru);
    return 0;
}

// Finds or adds the page and returns it locked with a reference, or nullptr without memory. A page
// just added isn't up to date, so the caller must check before relying on its contents.
extern "C" struct page *grab_cache_page(struct address_space *mapping, unsigned long index)
{
    for (;;) {
        struct page *page = find_lock_page(mapping, index);
        if (page)
            return page;
        page = page_cache_alloc(mapping);
        if (page == nullptr)
            return nullptr;
        // Lost a race to add it: drop this page and go round to lock the other task's.
        if (add_to_page_cache_unique(page, mapping, index) == 0)
            return page;
        page_cache_release(page);
    }
}

// Like grab_cache_page, but gives up with nullptr where that would wait for the lock or try again:
// page locked, removed or added by someone else.
extern "C" struct page *grab_cache_page_nowait(struct address_space *mapping, unsigned long index)
{
    struct page *page = find_get_page(mapping, index);
    if (page) {
        if (TryLockPage(page)) {
            page_cache_release(page);
            return nullptr;
        }
        if (page->mapping != mapping) { // taken out meanwhile
            UnlockPage(page);
            page_cache_release(page);
            return nullptr;
        }
        return page;
    }
    page = page_cache_alloc(mapping);
    if (page == nullptr)
        return nullptr;
    if (add_to_page_cache_unique(page, mapping, index) != 0) {
        page_cache_release(page);
        return nullptr;
    }
    return page;
}

// The caller holds the page lock and takes over the cache's reference, which it must drop itself.
extern "C" void remove_inode_page(struct page *page)
{
    if (!PageLocked(page))
        panic("remove_inode_page: page %lu is not locked", page->index);
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    if (page->mapping)
        remove_page_locked(page);
}

// Returns the page with a reference, or an ERR_PTR. filler gets the page locked and must see to
// its unlocking. The read may still be running on return, or have ended in an error, so callers
// wait for the page and test PageUptodate themselves.
extern "C" struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t *filler, void *data)
{
    for (;;) {
        struct page *page = find_get_page(mapping, index);
        if (page == nullptr) {
            struct page *fresh = page_cache_alloc(mapping);
            if (fresh == nullptr)
                return static_cast<struct page *>(ERR_PTR(-ENOMEM));
            if (add_to_page_cache_unique(fresh, mapping, index) != 0) {
                page_cache_release(fresh);
                continue;
            }
            int err = filler(data, fresh);
            if (err < 0) {
                page_cache_release(fresh);
                return static_cast<struct page *>(ERR_PTR(err));
            }
            page = fresh;
        }
        mark_page_accessed(page);
        if (PageUptodate(page))
            return page;
        // Also reached by a page this call has just added: it waits here for that read to end and,
        // if the page still isn't up to date, reads it once more below.
        lock_page(page);
        if (page->mapping == nullptr) {
            UnlockPage(page);
            page_cache_release(page);
            continue;
        }
        if (PageUptodate(page)) {
            UnlockPage(page);
            return page;
        }
        int err = filler(data, page);
        if (err < 0) {
            page_cache_release(page);
            return static_cast<struct page *>(ERR_PTR(err));
        }
        return page;
    }
}

// ---- Dirty pages and write-back ----

extern "C" int set_page_dirty(struct page *page)
{
    // Whoever sets the bit does the rest; a page already dirty returns 0 at once without touching
    // the lists.
    if (lx_test_and_set_bit(PG_dirty, &page->flags))
        return 0;
    struct address_space *mapping;
    {
        std::lock_guard<std::mutex> lk(pagecache_mtx);
        mapping = page->mapping;
        if (mapping) {
            list_del(&page->list);
            list_add(&page->list, &mapping->dirty_pages);
        }
    }
    // Done after the mutex is released, on the mapping read under it. A page outside the cache
    // gets the dirty bit and nothing more.
    if (mapping && mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}

// Starts writing the mapping's dirty pages and returns the first error, after trying all of them.
// It doesn't wait for the writes to end; filemap_fdatawait does. The mutex is dropped around each
// page, because locking and writing may sleep, so the list is read afresh from its head each time
// round.
extern "C" int filemap_fdatasync(struct address_space *mapping)
{
    int ret = 0;
    std::unique_lock<std::mutex> lk(pagecache_mtx);
    if (mapping->dirty_pages.next == nullptr)
        return 0;
    while (!list_empty(&mapping->dirty_pages)) {
        // set_page_dirty adds at the front, so taking from the back writes the longest dirty
        // first.
        struct page *page = list_entry(mapping->dirty_pages.prev, struct page, list);
        list_del(&page->list);
        // Moved before the write starts, so that filemap_fdatawait finds it on locked_pages even
        // if the write ends quickly.
        list_add(&page->list, &mapping->locked_pages);
        if (!PageDirty(page))
            continue;
        page_cache_get(page);
        lk.unlock();
        lock_page(page);
        if (PageDirty(page)) {
            // Cleared before writepage: a change made during the write sets the bit again and
            // set_page_dirty puts the page back on the dirty list. Clearing it afterwards would
            // lose that change.
            ClearPageDirty(page);
            int err = -EIO;
            if (mapping->a_ops && mapping->a_ops->writepage)
                err = mapping->a_ops->writepage(page); // unlocks the page
            else
                UnlockPage(page);
            if (err && !ret)
                ret = err;
        } else {
            UnlockPage(page);
        }
        page_cache_release(page);
        lk.lock();
    }
    return ret;
}

extern "C" int filemap_fdatawait(struct address_space *mapping)
{
    int ret = 0;
    std::unique_lock<std::mutex> lk(pagecache_mtx);
    if (mapping->locked_pages.next == nullptr)
        return 0;
    while (!list_empty(&mapping->locked_pages)) {
        struct page *page = list_entry(mapping->locked_pages.next, struct page, list);
        list_del(&page->list);
        // Moved before the wait, which drops the mutex; the loop then continues from a new head,
        // and each page handled leaves the list shorter.
        list_add(&page->list, &mapping->clean_pages);
        if (!PageLocked(page))
            continue;
        page_cache_get(page);
        lk.unlock();
        wait_on_page(page);
        if (PageError(page))
            ret = -EIO;
        page_cache_release(page);
        lk.lock();
    }
    return ret;
}

// ---- Truncation and invalidation ----

// Drops the pages from lstart on (waiting for any in I/O) and zeroes the
// rest of the page that holds lstart.
extern "C" void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
    // Rounds up to the first page dropped whole. With 4096-byte pages, lstart 5000 gives start 2
    // and partial 904: page 1 keeps 904 bytes and has 3192 zeroed. At 8192 start is 2 and partial
    // 0, so no page is zeroed in part.
    unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned partial = (unsigned)(lstart & (PAGE_SIZE - 1));
    for (;;) {
        // The pages are gathered with references under the mutex and handled after it, because
        // lock_page may sleep.
        std::vector<struct page *> pages;
        {
            std::lock_guard<std::mutex> lk(pagecache_mtx);
            if (mapping->clean_pages.next == nullptr || mapping->nrpages == 0)
                return;
            struct list_head *lists[] = {&mapping->clean_pages, &mapping->dirty_pages, &mapping->locked_pages};
            for (struct list_head *head : lists) {
                struct list_head *pos;
                list_for_each(pos, head)
                {
                    struct page *page = list_entry(pos, struct page, list);
                    if (page->index >= start || (partial && page->index == start - 1)) {
                        page_cache_get(page);
                        pages.push_back(page);
                    }
                }
            }
        }
        bool dropped = false;
        for (struct page *page : pages) {
            lock_page(page);
            // Another task may have removed the page while this one waited for its lock.
            if (page->mapping == mapping) {
                if (page->index >= start) {
                    // No longer dirty, so that nothing writes back data past the new end.
                    ClearPageDirty(page);
                    ClearPageUptodate(page);
                    remove_inode_page(page);
                    // Not the last one: the reference from the gathering pass keeps the page for
                    // the UnlockPage below.
                    page_cache_release(page); // the cache's
                    dropped = true;
                } else if (partial) {
                    memset(static_cast<char *>(page->virtual_) + partial, 0, PAGE_SIZE - partial);
                    // The tail needs zeroing once; later rounds skip that page.
                    partial = 0;
                }
            }
            UnlockPage(page);
            page_cache_release(page);
        }
        // Repeats until a round drops nothing, since pages may have been added while the mutex was
        // free.
        if (!dropped)
            return;
    }
}

// Drops the clean pages nobody uses or holds locked.
extern "C" void invalidate_inode_pages(struct inode *inode)
{
    struct address_space *mapping = inode->i_mapping;
    std::vector<struct page *> gone;
    {
        std::lock_guard<std::mutex> lk(pagecache_mtx);
        if (mapping->clean_pages.next == nullptr)
            return;
        struct list_head *pos, *n;
        list_for_each_safe(pos, n, &mapping->clean_pages)
        {
            struct page *page = list_entry(pos, struct page, list);
            // TryLockPage doesn't sleep, so it may be used under the mutex; lock_page may not.
            if (PageDirty(page) || TryLockPage(page))
                continue;
            // A count of 1 is the cache's own. Lookups need the mutex held here, so none can raise
            // the count before the page is removed.
            if (page_count(page) != 1) {
                UnlockPage(page);
                continue;
            }
            remove_page_locked(page);
            // The cache's reference passes to gone and is dropped after the mutex is released, as
            // freeing takes it again.
            gone.push_back(page);
        }
    }
    for (struct page *page : gone) {
        UnlockPage(page);
        page_cache_release(page);
    }
}

extern "C" int vmtruncate(struct inode *inode, loff_t offset)
{
    struct address_space *mapping = inode->i_mapping;
    // Growing checks the file system's limit and sets the size; no page needs dropping.
    if (inode->i_size < offset) {
        if (inode->i_sb && (unsigned long long)offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
        inode->i_size = offset;
    } else {
        // The order matters: with the size lowered first, new faults past the end find nothing in
        // filemap_nopage; then the mappings are zapped; then the pages go. Dropping pages earlier
        // would let a fault bring them back.
        inode->i_size = offset;
        zap_mapping(mapping, (unsigned long)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT));
        truncate_inode_pages(mapping, offset);
    }
    if (inode->i_op && inode->i_op->truncate) {
        lock_kernel();
        inode->i_op->truncate(inode);
        unlock_kernel();
    }
    return 0;
}

// Memory pressure: frees clean pages nobody uses, oldest first; with
// write_dirty, unmapped dirty pages are written through writepage first.
long lx::reclaim_pages(long want, bool write_dirty)
{
    long freed = 0;
    // The second pass collects pages that the first one wrote out. The result may be less than
    // want.
    for (int pass = 0; pass < 2 && freed < want; pass++) {
        std::vector<struct page *> dirty, clean;
        {
            std::lock_guard<std::mutex> lk(pagecache_mtx);
            struct list_head *pos, *n;
            list_for_each_safe(pos, n, &page_lru)
            {
                // Stops once enough is gathered: with want 10 and 4 freed by the first pass, the
                // second takes 6.
                if ((long)clean.size() >= want - freed)
                    break;
                struct page *page = list_entry(pos, struct page, lru);
                // A higher count means someone is using the page, so it is skipped.
                if (page_count(page) != 1 || PageLocked(page))
                    continue;
                if (PageDirty(page)) {
                    if (write_dirty && page->mapping->a_ops && page->mapping->a_ops->writepage) {
                        // Keeps the page alive after the mutex is released, until its write is
                        // started below.
                        page_cache_get(page);
                        dirty.push_back(page);
                    }
                    continue;
                }
                if (TryLockPage(page))
                    continue;
                remove_page_locked(page);
                clean.push_back(page);
            }
        }
        for (struct page *page : clean) {
            UnlockPage(page);
            page_cache_release(page);
            freed++;
        }
        for (struct page *page : dirty) {
            if (!TryLockPage(page)) {
                // Checked again under the page lock: the page may have been truncated or written
                // by another task since the scan.
                if (page->mapping && PageDirty(page)) {
                    ClearPageDirty(page);
                    page->mapping->a_ops->writepage(page);
                } else {
                    UnlockPage(page);
                }
            }
            page_cache_release(page);
        }
        // Nothing was sent to disk, so another pass would find no more than this one did.
        if (dirty.empty())
            break;
    }
    return freed;
}

long lx::pages_live()
{
    std::lock_guard<std::mutex> lk(pagecache_mtx);
    return nr_pages_live;
}

// ---- The generic file code ----

extern "C" ssize_t generic_file_read(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
    if ((ssize_t)count < 0)
        return -EINVAL;
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    struct address_space *mapping = filp->f_dentry->d_inode->i_mapping;
    struct inode *inode = mapping->host;
    loff_t pos = *ppos;
    size_t done = 0;
    int error = 0;
    // A run of pages that are up to date goes to the user in one copy;
    // the first page of a run is read when it is not.
    const int run_max = 256;
    while (count > 0) {
        // Read again each round, as the file may shrink or grow meanwhile. At or past the end the
        // result is 0.
        loff_t isize = inode->i_size;
        if (pos >= isize)
            break;
        struct page *pages[run_max];
        struct iovec iov[run_max];
        unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
        error = get_uptodate_page(filp, mapping, index, &pages[0]);
        if (error)
            break;
        // the pages after it, as many as the read wants and the cache holds
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        loff_t last = pos + (loff_t)count < isize ? pos + (loff_t)count : isize;
        // Pages touched from pos to last. Position 5000 with count 10000 in a larger file: last is
        // 15000, index 1, and (14999 >> 12) - 1 + 1 = 3 pages.
        int want = (int)(((last - 1) >> PAGE_SHIFT) - (loff_t)index + 1);
        if (want > run_max)
            want = run_max;
        int n = 1 + (want > 1 ? find_get_uptodate_run(mapping, index + 1, want - 1, pages + 1) : 0);
        size_t run = 0;
        for (int i = 0; i < n; i++) {
            loff_t at = ((loff_t)(index + (unsigned long)i) << PAGE_SHIFT) + (i == 0 ? (loff_t)offset : 0);
            // The rest of this page, cut at last. In the same example the three pieces are 3192,
            // 4096 and 2712 bytes, together 10000.
            size_t nr = (size_t)(((loff_t)(index + (unsigned long)i) << PAGE_SHIFT) + PAGE_SIZE - at);
            if ((loff_t)nr > last - at)
                nr = (size_t)(last - at);
            iov[i].iov_base = static_cast<char *>(pages[i]->virtual_) + (at & (PAGE_SIZE - 1));
            iov[i].iov_len = nr;
            run += nr;
        }
        unsigned long left = lx::copy_to_user_vec(buf + done, iov, n);
        release_run_accessed(pages, n);
        // The vector copy returns the bytes it couldn't deliver, so a fault midway still advances
        // the position by what arrived.
        size_t copied = run - left;
        done += copied;
        pos += (loff_t)copied;
        count -= copied;
        if (left) {
            error = -EFAULT;
            break;
        }
    }
    *ppos = pos;
    update_atime(inode);
    return done ? (ssize_t)done : error;
}

// Writes page by page through prepare_write, copy and commit_write, with i_sem held from the
// choice of the position to the end, so that two appends can't land on the same place. Returns the
// bytes written if there are any, else the error.
extern "C" ssize_t generic_file_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct address_space *mapping = file->f_dentry->d_inode->i_mapping;
    struct inode *inode = mapping->host;
    if ((ssize_t)count < 0)
        return -EINVAL;
    if (!access_ok(VERIFY_READ, buf, count))
        return -EFAULT;
    down(&inode->i_sem);
    loff_t pos = *ppos;
    ssize_t written = 0;
    long status = 0;
    const loff_t max_non_lfs = 0x7fffffff;
    loff_t maxbytes = inode->i_sb ? (loff_t)inode->i_sb->s_maxbytes : max_non_lfs;
    if (pos < 0) {
        status = -EINVAL;
        goto out;
    }
    // An error left on the file by earlier work is reported once, by failing this write, and then
    // cleared.
    if (file->f_error) {
        status = file->f_error;
        file->f_error = 0;
        goto out;
    }
    if (file->f_flags & O_APPEND)
        pos = inode->i_size;
    // Without O_LARGEFILE the file ends at 2^31 - 1: at position 0x7ffffff0 a write of 100 bytes
    // is cut to 15, and one starting at the limit fails.
    if (!(file->f_flags & O_LARGEFILE) && pos + (loff_t)count > max_non_lfs) {
        if (pos >= max_non_lfs) {
            status = -EFBIG;
            goto out;
        }
        count = (size_t)(max_non_lfs - pos);
    }
    if (pos >= maxbytes) {
        // An empty write exactly at the limit is no error; it goes on to return 0.
        if (count || pos > maxbytes) {
            status = -EFBIG;
            goto out;
        }
    }
    if (pos + (loff_t)count > maxbytes)
        count = (size_t)(maxbytes - pos);
    // An empty write leaves times and set-id bits alone.
    if (count == 0)
        goto out;
    {
        // A write by someone without the right drops set-id bits.
        unsigned mode = ((inode->i_mode & S_IXGRP) ? S_ISGID : 0) | S_ISUID;
        mode &= inode->i_mode;
        if (mode && !capable(4)) { // CAP_FSETID
            inode->i_mode &= (umode_t)~mode;
            mark_inode_dirty(inode);
        }
    }
    inode->i_ctime = inode->i_mtime = CURRENT_TIME;
    mark_inode_dirty_sync(inode);
    do {
        // Splits the write at page boundaries. Position 5000 with count 5000: page 1 from offset
        // 904 for 3192 bytes, then page 2 from 0 for 1808.
        unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
        unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
        unsigned bytes = (unsigned)(PAGE_SIZE - offset);
        if (bytes > count)
            bytes = (unsigned)count;
        struct page *page = grab_cache_page(mapping, index);
        if (page == nullptr) {
            status = -ENOMEM;
            break;
        }
        char *kaddr = static_cast<char *>(kmap(page));
        status = mapping->a_ops->prepare_write(file, page, offset, offset + bytes);
        if (status) {
            kunmap(page);
            UnlockPage(page);
            page_cache_release(page);
            // prepare_write may have allocated blocks past the end of the file; truncating to the
            // present size gives them back. The page is unlocked first, because
            // truncate_inode_pages may need to lock it.
            if (pos + bytes > inode->i_size)
                vmtruncate(inode, inode->i_size);
            break;
        }
        // Remembered before the copy, as it decides below whether the page can be read again after
        // a fault.
        bool was_uptodate = PageUptodate(page);
        unsigned long left = copy_from_user(kaddr + offset, buf, bytes);
        unsigned copied = bytes - (unsigned)left;
        flush_dcache_page(page);
        // Only the bytes that came from the caller are committed: what a
        // fault left unread is not file data.
        status = copied ? mapping->a_ops->commit_write(file, page, offset, offset + copied) : 0;
        // From here on a status of 0 or more is the number of bytes taken, and a negative one an
        // error.
        if (status == 0)
            status = copied;
        bool unlocked = false;
        if (left) {
            if (was_uptodate && mapping->a_ops->readpage) {
                // The page's copy of the failed bytes was zeroed: read it
                // again from the file (readpage unlocks it).
                ClearPageUptodate(page);
                mapping->a_ops->readpage(file, page);
                unlocked = true;
            }
            // The part committed before the fault still counts, so the caller gets a short write
            // rather than -EFAULT if any byte went in.
            if (status >= 0) {
                written += status;
                pos += status;
            }
            status = -EFAULT;
        } else if (status >= 0) {
            written += status;
            count -= (size_t)status;
            pos += status;
            buf += status;
        }
        kunmap(page);
        SetPageReferenced(page);
        if (!unlocked)
            UnlockPage(page);
        page_cache_release(page);
        if (status < 0)
            break;
    } while (count);
    *ppos = pos;
    // O_SYNC: start the file's dirty pages and wait for them before giving up i_sem.
    if (status >= 0 && (file->f_flags & O_SYNC)) {
        status = filemap_fdatasync(mapping);
        int e = filemap_fdatawait(mapping);
        if (status == 0)
            status = e;
    }
out:
    up(&inode->i_sem);
    return written ? written : status;
}

// Just checks and sets up; pages come later, one per fault, through filemap_nopage. A shared
// mapping that is or may be made writable needs writepage, or its changes could not reach the
// file.
extern "C" int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct address_space *mapping = file->f_dentry->d_inode->i_mapping;
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) {
        if (mapping->a_ops == nullptr || mapping->a_ops->writepage == nullptr)
            return -EINVAL;
    }
    if (mapping->a_ops == nullptr || mapping->a_ops->readpage == nullptr)
        return -ENOEXEC;
    update_atime(mapping->host);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

// A page of the file for a fault in a mapping of it (with a reference), or
// NULL beyond the end of the file or when it cannot be read (SIGBUS).
extern "C" struct page *filemap_nopage(struct vm_area_struct *area, unsigned long address, int)
{
    struct file *file = area->vm_file;
    struct address_space *mapping = file->f_dentry->d_inode->i_mapping;
    struct inode *inode = mapping->host;
    // Page of the file for this address: three pages into an area that maps from page 2 on gives
    // 5.
    unsigned long pgoff = ((address - area->vm_start) >> PAGE_SHIFT) + area->vm_pgoff;
    // A failed read is tried once more, with the size checked again in case the file was truncated
    // meanwhile. Lack of memory ends it at once.
    for (int tries = 0; tries < 2; tries++) {
        unsigned long size = (unsigned long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (pgoff >= size)
            return nullptr;
        struct page *page;
        int err = get_uptodate_page(file, mapping, pgoff, &page);
        if (err == 0) {
            mark_page_accessed(page);
            return page;
        }
        if (err == -ENOMEM)
            break;
    }
    return nullptr;
}

extern "C" ssize_t generic_read_dir(struct file *, char *, size_t, loff_t *) { return -EISDIR; }

// Unlike default_llseek, rejects an unknown origin and a position beyond the file system's limit,
// and doesn't take the kernel lock. f_version changes only when the position does.
extern "C" loff_t generic_file_llseek(struct file *file, loff_t offset, int origin)
{
    struct inode *inode = file->f_dentry->d_inode;
    if (origin == SEEK_END)
        offset += inode->i_size;
    else if (origin == SEEK_CUR)
        offset += file->f_pos;
    else if (origin != SEEK_SET)
        return -EINVAL;
    if (offset < 0 || (inode->i_sb && (unsigned long long)offset > inode->i_sb->s_maxbytes))
        return -EINVAL;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_reada = 0;
        file->f_version++;
    }
    return offset;
}

extern "C" int page_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct page *page = nullptr;
    char *s = page_getlink(dentry, &page);
    int res = vfs_readlink(dentry, buffer, buflen, s);
    // The text lives in the page, so the page is released after its use. If page_getlink failed,
    // page is still nullptr and there is nothing to release.
    if (page) {
        kunmap(page);
        page_cache_release(page);
    }
    return res;
}

extern "C" int page_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct page *page = nullptr;
    char *s = page_getlink(dentry, &page);
    int res = vfs_follow_link(nd, s);
    // As in page_readlink, released only once vfs_follow_link has finished with the text.
    if (page) {
        kunmap(page);
        page_cache_release(page);
    }
    return res;
}

// Filled by position: the tenth and eleventh members are the two link operations, so this must
// follow any change to the member order of inode_operations.
struct inode_operations page_symlink_inode_operations = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, page_readlink, page_follow_link, nullptr, nullptr, nullptr, nullptr, nullptr};
