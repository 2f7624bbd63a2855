// The page cache and memory mappings of the stand-in kernel, with the 2.4
// names: pages of 4096 bytes in each inode's address space, found by
// (mapping, index); the generic file read, write and mapping code that
// calls the address-space operations (readpage, writepage, prepare_write,
// commit_write) as 2.4 does; truncation, invalidation, write-back of dirty
// pages, and the page-cache symbolic links.
//
// Page protocol (as 2.4): a page given to readpage, writepage, prepare_write
// and commit_write is locked by the caller; readpage and writepage unlock
// it when they are done (at once, or when their I/O ends), prepare_write and
// commit_write leave it locked. A page is up to date once readpage (or a
// write of the whole page) filled it. A task that waits for a locked page
// sleeps, giving up the emulated CPU in the uniprocessor build.
#pragma once
#include <linux24/fs.h>
#include <linux24/slab.h>
#include <sys/mman.h>

#define PAGE_CACHE_SHIFT PAGE_SHIFT
#define PAGE_CACHE_SIZE PAGE_SIZE
#define PAGE_CACHE_MASK PAGE_MASK
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

#define PG_launder 5 /* after PG_dirty (fs.h) */

static inline int lx_test_bit(int nr, const volatile unsigned long *addr)
{
    return (__atomic_load_n(addr, __ATOMIC_SEQ_CST) >> nr) & 1;
}
static inline void lx_set_bit(int nr, volatile unsigned long *addr) { __atomic_or_fetch(addr, 1UL << nr, __ATOMIC_SEQ_CST); }
static inline void lx_clear_bit(int nr, volatile unsigned long *addr)
{
    __atomic_and_fetch(addr, ~(1UL << nr), __ATOMIC_SEQ_CST);
}
static inline int lx_test_and_set_bit(int nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_or(addr, 1UL << nr, __ATOMIC_SEQ_CST) >> nr) & 1;
}
static inline int lx_test_and_clear_bit(int nr, volatile unsigned long *addr)
{
    return (__atomic_fetch_and(addr, ~(1UL << nr), __ATOMIC_SEQ_CST) >> nr) & 1;
}

#define PageLocked(page) lx_test_bit(PG_locked, &(page)->flags)
#define TryLockPage(page) lx_test_and_set_bit(PG_locked, &(page)->flags)
#define PageError(page) lx_test_bit(PG_error, &(page)->flags)
#define SetPageError(page) lx_set_bit(PG_error, &(page)->flags)
#define ClearPageError(page) lx_clear_bit(PG_error, &(page)->flags)
#define PageReferenced(page) lx_test_bit(PG_referenced, &(page)->flags)
#define SetPageReferenced(page) lx_set_bit(PG_referenced, &(page)->flags)
#define PageUptodate(page) lx_test_bit(PG_uptodate, &(page)->flags)
#define Page_Uptodate(page) PageUptodate(page)
#define SetPageUptodate(page) lx_set_bit(PG_uptodate, &(page)->flags)
#define ClearPageUptodate(page) lx_clear_bit(PG_uptodate, &(page)->flags)
#define PageDirty(page) lx_test_bit(PG_dirty, &(page)->flags)
#define SetPageDirty(page) lx_set_bit(PG_dirty, &(page)->flags)
#define ClearPageDirty(page) lx_clear_bit(PG_dirty, &(page)->flags)
#define page_count(page) atomic_read(&(page)->count)
#define page_address(page) ((page)->virtual_)
#define kmap(page) page_address(page)
#define kunmap(page) do { (void)(page); } while (0)
#define flush_dcache_page(page) do { (void)(page); } while (0)

typedef int filler_t(void *, struct page *);

extern "C" {
// Pages. page_cache_alloc gives a page with one reference (its contents
// zeroed) or NULL; page_cache_release drops a reference and frees the page
// at the last (a page still in the page cache keeps the cache's).
struct page *page_cache_alloc(struct address_space *mapping);
void page_cache_get(struct page *page);
void page_cache_release(struct page *page);
void lock_page(struct page *page);
void UnlockPage(struct page *page);
void wait_on_page(struct page *page);
void mark_page_accessed(struct page *page);

// The page cache. find_get_page and find_lock_page return the page with a
// reference (locked for the second) or NULL; grab_cache_page adds a fresh
// locked page when there is none; add_to_page_cache locks the page and gives
// the cache a reference of its own (-EEXIST when the index is taken).
struct page *find_get_page(struct address_space *mapping, unsigned long index);
struct page *find_lock_page(struct address_space *mapping, unsigned long index);
struct page *grab_cache_page(struct address_space *mapping, unsigned long index);
// For reading ahead: the page at index locked and with a reference (added
// when there is none), or NULL when another holds it locked or no memory
// is free; it never waits.
struct page *grab_cache_page_nowait(struct address_space *mapping, unsigned long index);
int add_to_page_cache_unique(struct page *page, struct address_space *mapping, unsigned long index);
void remove_inode_page(struct page *page);
// The page up to date (filled through filler(data, page) when it is not),
// with a reference, or an ERR_PTR.
struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t *filler, void *data);

// Dirty pages: set_page_dirty moves the page to its mapping's dirty list;
// filemap_fdatasync writes every dirty page through writepage, and
// filemap_fdatawait waits until those writes ended. 0 or the first error.
int set_page_dirty(struct page *page);
int filemap_fdatasync(struct address_space *mapping);
int filemap_fdatawait(struct address_space *mapping);

// The generic file code over the page cache.
ssize_t generic_file_read(struct file *filp, char *buf, size_t count, loff_t *ppos);
ssize_t generic_file_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
struct page *filemap_nopage(struct vm_area_struct *area, unsigned long address, int unused);
ssize_t generic_read_dir(struct file *filp, char *buf, size_t count, loff_t *ppos);
loff_t generic_file_llseek(struct file *file, loff_t offset, int origin);
int page_readlink(struct dentry *dentry, char *buffer, int buflen);
int page_follow_link(struct dentry *dentry, struct nameidata *nd);
extern struct inode_operations page_symlink_inode_operations;
}
