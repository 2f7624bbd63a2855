// Address spaces of tasks: memory areas (vm_area_struct) made by mmap, and
// an emulated page table. A program touches a mapped area through
// lx_mm_read / lx_mm_write, which fault as the processor would: a missing
// page comes from the area's nopage (the page cache, then readpage), a
// write to a private mapping copies the page, a write to a shared one marks
// the page table entry dirty. msync, munmap, truncation and exit hand the
// dirty entries to the page cache (set_page_dirty) as 2.4 does; msync with
// MS_SYNC then writes them back. The areas' addresses are reserved in the
// host process (unreadable there), so they never collide with real memory.
#include "vfs_private.h"

#include <cstdlib>
#include <csignal>
#include <map>
#include <vector>
#include <sys/mman.h>

using namespace lx;

// An entry owns one reference to its page. Whoever takes the entry out of the table takes over
// that reference and must release it.
struct pte_lx {
    struct page *page;
    bool write; // writable without a fault
    bool dirty;
};

// The system calls and mm_access hold mmap_sem throughout, so the areas stay put while they work.
// zap_mapping comes from the file's side with only ptl, so page table entries can vanish at any
// moment ptl is not held. Where both are needed, a mapping's i_shared_lock is taken before ptl.
struct lx::mm_lx {
    struct semaphore mmap_sem;
    std::mutex ptl;                       // the areas' list and the page table
    struct vm_area_struct *mmap = nullptr; // areas by address
    std::map<unsigned long, pte_lx> ptes;  // by page address
};

namespace {
std::mutex &mm_create_mtx = *new std::mutex;

// Returns nullptr for an address in a hole. vm_end is the first byte past the area, and the list's
// order by address allows stopping early.
struct vm_area_struct *find_vma_locked(struct mm_lx *mm, unsigned long addr)
{
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
        if (addr >= v->vm_start && addr < v->vm_end)
            return v;
        if (v->vm_start > addr)
            break;
    }
    return nullptr;
}

// Keeps the list sorted by vm_start, which find_vma_locked and sys_msync rely on.
void insert_vma_locked(struct mm_lx *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct **pp = &mm->mmap;
    while (*pp && (*pp)->vm_start < vma->vm_start)
        pp = &(*pp)->vm_next;
    vma->vm_next = *pp;
    *pp = vma;
}

void remove_vma_locked(struct mm_lx *mm, struct vm_area_struct *vma)
{
    for (struct vm_area_struct **pp = &mm->mmap; *pp; pp = &(*pp)->vm_next) {
        if (*pp == vma) {
            *pp = vma->vm_next;
            vma->vm_next = nullptr;
            return;
        }
    }
}

// Anonymous areas have no file and so no mapping; callers must handle nullptr.
struct address_space *vma_mapping(struct vm_area_struct *vma)
{
    return vma->vm_file ? vma->vm_file->f_dentry->d_inode->i_mapping : nullptr;
}

struct zapped {
    struct page *page;
    bool dirty;
};

// Takes the entries of [start, end) out of mm's page table (ptl held).
void zap_locked(struct mm_lx *mm, unsigned long start, unsigned long end, std::vector<zapped> &out)
{
    auto it = mm->ptes.lower_bound(start);
    while (it != mm->ptes.end() && it->first < end) {
        // The entry's reference moves into out, so each collected page must later pass through
        // finish_zap.
        out.push_back({it->second.page, it->second.dirty});
        it = mm->ptes.erase(it);
    }
}

// A dirty entry's page goes to its mapping's dirty list before the entry's
// reference is dropped.
void finish_zap(std::vector<zapped> &pages)
{
    for (auto &z : pages) {
        // A private copy, or a page truncation has already removed, may have no mapping, and then
        // there is no dirty list to put it on.
        if (z.dirty && z.page->mapping)
            set_page_dirty(z.page);
        page_cache_release(z.page);
    }
    pages.clear();
}

// Entries are detached under ptl, but marking pages dirty and releasing them waits until the lock
// is dropped.
void zap_range(struct mm_lx *mm, unsigned long start, unsigned long end)
{
    std::vector<zapped> pages;
    {
        std::lock_guard<std::mutex> lk(mm->ptl);
        zap_locked(mm, start, end, pages);
    }
    finish_zap(pages);
}

// The area is gone from the task: its file system hears of it, then the
// file reference goes.
void close_vma(struct vm_area_struct *vma)
{
    // The area must leave the mapping's list before it is freed, since zap_mapping walks that
    // list. It also needs vm_file to find the mapping, so this comes before fput.
    vma_unlink_share(vma);
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        fput(vma->vm_file);
    free(vma);
}

// The new page comes with one reference, which passes to the caller; nullptr means no memory.
struct page *copy_page(struct page *from)
{
    struct page *p = page_cache_alloc(nullptr);
    if (p)
        memcpy(p->virtual_, from->virtual_, PAGE_SIZE);
    return p;
}

// Makes the page of pg present for the access (0), or the signal a program
// would get.
int fault_in(struct mm_lx *mm, struct vm_area_struct *vma, unsigned long pg, bool write)
{
    // Allocation, copying and nopage run without ptl, so the entry is examined again before it is
    // changed. If it changed meanwhile, the work is thrown away and the loop starts over.
    for (;;) {
        struct page *old = nullptr;
        {
            std::lock_guard<std::mutex> lk(mm->ptl);
            auto it = mm->ptes.find(pg);
            if (it != mm->ptes.end()) {
                if (!write || it->second.write)
                    return 0;
                // A shared page is written in place, so it only needs to become writable;
                // mm_access sets dirty when it stores the bytes.
                if (vma->vm_flags & VM_SHARED) {
                    it->second.write = true;
                    return 0;
                }
                old = it->second.page; // a private page written: copy it
                // This extra reference keeps the page alive during the copy, should truncation
                // drop the entry meanwhile.
                page_cache_get(old);
            }
        }
        if (old) {
            struct page *mine = copy_page(old);
            if (mine == nullptr) {
                page_cache_release(old);
                return SIGBUS;
            }
            bool done = false;
            {
                std::lock_guard<std::mutex> lk(mm->ptl);
                auto it = mm->ptes.find(pg);
                // The copy is installed only if the entry still maps the same page without write
                // access.
                if (it != mm->ptes.end() && it->second.page == old && !it->second.write) {
                    it->second = {mine, true, true};
                    done = true;
                }
            }
            // Drops the reference taken for copying. If the copy was installed, the one the old
            // entry held goes as well.
            page_cache_release(old);
            if (done) {
                page_cache_release(old); // the entry's
                return 0;
            }
            page_cache_release(mine);
            continue;
        }
        struct page *page;
        bool writable;
        if (vma->vm_ops == nullptr || vma->vm_ops->nopage == nullptr) {
            page = page_cache_alloc(nullptr); // anonymous memory: zeroes
            if (page == nullptr)
                return SIGBUS;
            writable = true;
        } else {
            page = vma->vm_ops->nopage(vma, pg, (vma->vm_flags & VM_SHARED) ? 0 : write);
            if (page == nullptr)
                return SIGBUS;
            // A shared page that was only read stays write-protected, so the first write comes
            // back here and takes the branch that sets write.
            writable = (vma->vm_flags & VM_SHARED) && write;
            // A write to a private area that has no entry yet copies at once, and the file's page
            // is never entered in the table.
            if (write && !(vma->vm_flags & VM_SHARED)) {
                struct page *mine = copy_page(page);
                page_cache_release(page);
                if (mine == nullptr)
                    return SIGBUS;
                page = mine;
                writable = true;
            }
        }
        {
            std::lock_guard<std::mutex> lk(mm->ptl);
            // The entry takes over the reference to page. If an entry has appeared in the
            // meantime, the page is released and the loop looks again.
            if (mm->ptes.find(pg) == mm->ptes.end()) {
                mm->ptes[pg] = {page, writable, write && (vma->vm_flags & VM_SHARED)};
                return 0;
            }
        }
        page_cache_release(page); // someone else faulted it in meanwhile
    }
}

// Copies page by page and returns 0 or the signal to raise. Bytes copied before a fault stay
// copied.
int mm_access(unsigned long addr, char *buf, unsigned long n, bool write)
{
    struct mm_lx *mm = task_mm(get_current());
    down(&mm->mmap_sem);
    int sig = 0;
    while (n > 0 && sig == 0) {
        unsigned long pg = addr & PAGE_MASK, off = addr - pg;
        // A chunk never crosses a page. With 4096-byte pages, 100 bytes starting at offset 4060
        // are done as 36 and then 64.
        unsigned long chunk = PAGE_SIZE - off < n ? PAGE_SIZE - off : n;
        struct vm_area_struct *vma;
        {
            std::lock_guard<std::mutex> lk(mm->ptl);
            vma = find_vma_locked(mm, addr);
        }
        // A write needs VM_WRITE, but a read passes with any of the three permissions, so a
        // write-only area can be read.
        if (vma == nullptr || (write ? !(vma->vm_flags & VM_WRITE) : !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))) {
            sig = SIGSEGV;
            break;
        }
        sig = fault_in(mm, vma, pg, write);
        if (sig)
            break;
        // ptl is held over the memcpy, so the entry cannot be zapped, nor its page released, in
        // the middle of the copy.
        std::lock_guard<std::mutex> lk(mm->ptl);
        auto it = mm->ptes.find(pg);
        if (it == mm->ptes.end() || (write && !it->second.write))
            continue; // taken away meanwhile (truncation): fault again
        char *p = static_cast<char *>(it->second.page->virtual_) + off;
        if (write) {
            memcpy(p, buf, chunk);
            // Set together with the store under ptl: msync_interval either sees this write or
            // leaves the flag for the next msync.
            it->second.dirty = true;
        } else {
            memcpy(buf, p, chunk);
        }
        addr += chunk;
        buf += chunk;
        n -= chunk;
    }
    up(&mm->mmap_sem);
    return sig;
}

// Called with mmap_sem held. Returns the address, or a negative errno cast to unsigned long.
unsigned long do_mmap_pgoff(struct mm_lx *mm, struct file *file, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff)
{
    if (file && (file->f_op == nullptr || file->f_op->mmap == nullptr))
        return (unsigned long)-ENODEV;
    len = PAGE_ALIGN(len);
    // A length near the top of the range wraps to 0 in PAGE_ALIGN, so the zero test catches that
    // too.
    if (len == 0 || len > PAGE_OFFSET)
        return (unsigned long)-EINVAL;
    // pgoff counts pages; the sum wraps if the area would run past the largest page index.
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return (unsigned long)-EINVAL;
    if (flags & MAP_FIXED)
        return (unsigned long)-EINVAL; // the layer chooses the address
    unsigned long vm_flags = ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0) |
                             ((prot & PROT_EXEC) ? VM_EXEC : 0) | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
    switch (flags & MAP_TYPE) {
    case MAP_SHARED:
        if (file) {
            if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
                return (unsigned long)-EACCES;
            if ((file->f_dentry->d_inode->i_flags & S_APPEND) && (file->f_mode & FMODE_WRITE))
                return (unsigned long)-EACCES;
        }
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        // A shared mapping of a file not open for writing loses VM_SHARED but keeps VM_MAYSHARE.
        // From then on it is handled like a private one: it goes on i_mmap, and msync has nothing
        // to do for it.
        if (file && !(file->f_mode & FMODE_WRITE))
            vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        // A shared mapping must pass the read check below as well.
        [[fallthrough]];
    case MAP_PRIVATE:
        if (file && !(file->f_mode & FMODE_READ))
            return (unsigned long)-EACCES;
        break;
    default:
        return (unsigned long)-EINVAL;
    }
    // Only the address range is taken from the host. The data live in page cache pages, reached
    // through the page table.
    void *host = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (host == MAP_FAILED)
        return (unsigned long)-ENOMEM;
    auto *vma = static_cast<struct vm_area_struct *>(calloc(1, sizeof(struct vm_area_struct)));
    vma->vm_mm = mm;
    vma->vm_start = (unsigned long)host;
    vma->vm_end = vma->vm_start + len;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot.pgprot = prot;
    vma->vm_pgoff = pgoff;
    if (file) {
        // The area holds its own file reference, set before the file system's mmap runs so that it
        // can find the file in vma. A failure gives back the reference, the struct and the
        // reserved addresses.
        vma->vm_file = get_file(file);
        int err = file->f_op->mmap(file, vma);
        if (err) {
            vma->vm_file = nullptr;
            fput(file);
            free(vma);
            munmap(host, len);
            return (unsigned long)err;
        }
        vma_link_share(vma);
    }
    std::lock_guard<std::mutex> lk(mm->ptl);
    insert_vma_locked(mm, vma);
    return vma->vm_start;
}

// Unmaps [start, end): whole areas close, cut ones shrink or split (the
// new piece opened), their pages marked dirty from the page table first.
void do_munmap(struct mm_lx *mm, unsigned long start, unsigned long end)
{
    // Each turn handles one overlapping area and searches again from the head, because the list
    // has changed. It ends because the part handled no longer overlaps the range.
    for (;;) {
        struct vm_area_struct *vma = nullptr;
        {
            std::lock_guard<std::mutex> lk(mm->ptl);
            for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
                if (v->vm_end > start && v->vm_start < end) {
                    vma = v;
                    break;
                }
            }
        }
        if (vma == nullptr)
            return;
        // Clipped to the area, so the host munmap below only releases addresses that this layer
        // reserved.
        unsigned long st = start > vma->vm_start ? start : vma->vm_start;
        unsigned long en = end < vma->vm_end ? end : vma->vm_end;
        zap_range(mm, st, en);
        struct vm_area_struct *piece = nullptr;
        {
            std::lock_guard<std::mutex> lk(mm->ptl);
            if (st == vma->vm_start && en == vma->vm_end) {
                remove_vma_locked(mm, vma);
            } else if (st == vma->vm_start) {
                // When the front is cut off, the file offset moves along, so the remaining
                // addresses still show the same file pages.
                vma->vm_pgoff += (en - vma->vm_start) >> PAGE_SHIFT;
                vma->vm_start = en;
                // Clearing vma marks that the area lives on, and close_vma below is skipped.
                vma = nullptr;
            } else if (en == vma->vm_end) {
                vma->vm_end = st;
                vma = nullptr;
            } else {
                piece = static_cast<struct vm_area_struct *>(malloc(sizeof(struct vm_area_struct)));
                *piece = *vma;
                piece->vm_start = en;
                // Taking the second page out of a four-page area at vm_pgoff 10 leaves one page at
                // 10 and a piece of two pages at 12.
                piece->vm_pgoff = vma->vm_pgoff + ((en - vma->vm_start) >> PAGE_SHIFT);
                // The copied links belong to the old area's place in the mapping's list;
                // vma_link_share gives the piece its own.
                piece->vm_next_share = nullptr;
                piece->vm_pprev_share = nullptr;
                vma->vm_end = st;
                insert_vma_locked(mm, piece);
                vma = nullptr;
            }
        }
        munmap(reinterpret_cast<void *>(st), en - st);
        if (vma)
            close_vma(vma);
        if (piece && piece->vm_file) {
            // Both pieces will call fput when they close, so the new one needs a reference of its
            // own.
            get_file(piece->vm_file);
            vma_link_share(piece);
        }
        if (piece && piece->vm_ops && piece->vm_ops->open)
            piece->vm_ops->open(piece);
    }
}

// Anonymous and private areas have nothing to write back and count as success.
int msync_interval(struct mm_lx *mm, struct vm_area_struct *vma, unsigned long start, unsigned long end, int flags)
{
    struct file *file = vma->vm_file;
    if (file == nullptr || !(vma->vm_flags & VM_SHARED))
        return 0;
    std::vector<struct page *> dirty;
    {
        std::lock_guard<std::mutex> lk(mm->ptl);
        for (auto it = mm->ptes.lower_bound(start); it != mm->ptes.end() && it->first < end; ++it) {
            if (it->second.dirty) {
                // Cleared under ptl before the page is handed on, so a later write marks the entry
                // again. The extra reference keeps the page alive after the lock is dropped.
                it->second.dirty = false;
                page_cache_get(it->second.page);
                dirty.push_back(it->second.page);
            }
        }
    }
    for (struct page *p : dirty) {
        set_page_dirty(p);
        page_cache_release(p);
    }
    // Without MS_SYNC the pages are only marked dirty for later writeback, and nothing is waited
    // for.
    if (!(flags & MS_SYNC))
        return 0;
    struct inode *inode = file->f_dentry->d_inode;
    down(&inode->i_sem);
    // All three steps run even after a failure, and the first error is the one returned.
    int err = filemap_fdatasync(inode->i_mapping);
    if (file->f_op && file->f_op->fsync) {
        int e = file->f_op->fsync(file, file->f_dentry, 1);
        if (e && !err)
            err = e;
    }
    int e = filemap_fdatawait(inode->i_mapping);
    if (e && !err)
        err = e;
    up(&inode->i_sem);
    return err;
}
} // namespace

// Creates the address space on first use. It hangs on files_lx, so tasks that share that structure
// share their mappings too; the mutex keeps two of them from each creating one.
struct mm_lx *lx::task_mm(struct task_struct *t)
{
    struct files_lx *files = task_files(t);
    std::lock_guard<std::mutex> lk(mm_create_mtx);
    if (files->mm == nullptr) {
        files->mm = new mm_lx;
        sema_init(&files->mm->mmap_sem, 1);
    }
    return files->mm;
}

void lx::vma_link_share(struct vm_area_struct *vma)
{
    struct address_space *mapping = vma_mapping(vma);
    if (mapping == nullptr)
        return;
    spin_lock(&mapping->i_shared_lock);
    // Writable shared areas go on one list and the others on a second; zap_mapping walks both.
    struct vm_area_struct **head = (vma->vm_flags & VM_SHARED) ? &mapping->i_mmap_shared : &mapping->i_mmap;
    vma->vm_next_share = *head;
    if (*head)
        (*head)->vm_pprev_share = &vma->vm_next_share;
    *head = vma;
    // vm_pprev_share points at whichever pointer leads to this area, the head or a neighbour's
    // link, so unlinking needs no search.
    vma->vm_pprev_share = head;
    spin_unlock(&mapping->i_shared_lock);
}

void lx::vma_unlink_share(struct vm_area_struct *vma)
{
    struct address_space *mapping = vma_mapping(vma);
    // A null vm_pprev_share means the area is on no list, so a second unlink does nothing.
    if (mapping == nullptr || vma->vm_pprev_share == nullptr)
        return;
    spin_lock(&mapping->i_shared_lock);
    if (vma->vm_next_share)
        vma->vm_next_share->vm_pprev_share = vma->vm_pprev_share;
    *vma->vm_pprev_share = vma->vm_next_share;
    vma->vm_next_share = nullptr;
    vma->vm_pprev_share = nullptr;
    spin_unlock(&mapping->i_shared_lock);
}

// Drops every task's entries for file pages from pgoff onward. The areas remain, and a later
// access faults again.
void lx::zap_mapping(struct address_space *mapping, unsigned long pgoff)
{
    std::vector<zapped> pages;
    spin_lock(&mapping->i_shared_lock);
    for (struct vm_area_struct *head : {mapping->i_mmap, mapping->i_mmap_shared}) {
        for (struct vm_area_struct *v = head; v; v = v->vm_next_share) {
            unsigned long npages = (v->vm_end - v->vm_start) >> PAGE_SHIFT;
            if (v->vm_pgoff + npages <= pgoff)
                continue;
            // For pgoff 5 and a four-page area at vm_pgoff 3, from is 2: its first two pages stay
            // and the last two go. With only two pages it would have been skipped, since 3 + 2 <=
            // 5.
            unsigned long from = pgoff > v->vm_pgoff ? pgoff - v->vm_pgoff : 0;
            auto *mm = static_cast<struct mm_lx *>(v->vm_mm);
            // The area's mm is still valid here: exit_mm deletes it only after its areas have left
            // the mapping's lists, which takes i_shared_lock.
            std::lock_guard<std::mutex> lk(mm->ptl);
            zap_locked(mm, v->vm_start + (from << PAGE_SHIFT), v->vm_end, pages);
        }
    }
    spin_unlock(&mapping->i_shared_lock);
    finish_zap(pages);
}

void lx::exit_mm(struct task_struct *t)
{
    struct files_lx *files = static_cast<struct files_lx *>(t->files);
    if (files == nullptr || files->mm == nullptr)
        return;
    struct mm_lx *mm = files->mm;
    down(&mm->mmap_sem);
    // Covers every address, so all areas close and their dirty pages reach the page cache before
    // mm is deleted.
    do_munmap(mm, 0, ~0UL);
    // Released before the delete, because the semaphore is part of mm.
    up(&mm->mmap_sem);
    files->mm = nullptr;
    delete mm;
}

// ---- System calls ----

extern "C" unsigned long sys_mmap2(unsigned long, unsigned long len, unsigned long prot, unsigned long flags,
                                   unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        file = fget((unsigned)fd);
        if (file == nullptr)
            return (unsigned long)-EBADF;
    }
    struct mm_lx *mm = task_mm(get_current());
    down(&mm->mmap_sem);
    unsigned long r = do_mmap_pgoff(mm, file, len, prot, flags, pgoff);
    up(&mm->mmap_sem);
    // The area took its own reference in do_mmap_pgoff, so the one from fget goes back on success
    // and on failure alike.
    if (file)
        fput(file);
    return r;
}

extern "C" long sys_munmap(unsigned long addr, size_t len)
{
    // Comparing len with the room left below PAGE_OFFSET avoids an overflow in addr + len.
    if ((addr & ~PAGE_MASK) || addr > PAGE_OFFSET || len > PAGE_OFFSET - addr)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (len == 0)
        return -EINVAL;
    struct mm_lx *mm = task_mm(get_current());
    down(&mm->mmap_sem);
    do_munmap(mm, addr, addr + len);
    up(&mm->mmap_sem);
    return 0;
}

// Walks the areas in address order. A hole does not stop the walk: the mapped parts are still
// synced and -ENOMEM is returned at the end.
extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
    if ((start & ~PAGE_MASK) || (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)))
        return -EINVAL;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    struct mm_lx *mm = task_mm(get_current());
    down(&mm->mmap_sem);
    int err = 0, unmapped = 0;
    unsigned long at = start;
    while (at < end) {
        struct vm_area_struct *vma = nullptr;
        {
            std::lock_guard<std::mutex> lk(mm->ptl);
            for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
                // The first area ending past at either contains it or lies beyond a hole.
                if (v->vm_end > at) {
                    vma = v;
                    break;
                }
            }
        }
        if (vma == nullptr || vma->vm_start >= end) {
            unmapped = -ENOMEM;
            break;
        }
        if (vma->vm_start > at)
            unmapped = -ENOMEM; // a hole in the range
        unsigned long s = at > vma->vm_start ? at : vma->vm_start;
        unsigned long e = end < vma->vm_end ? end : vma->vm_end;
        int r = msync_interval(mm, vma, s, e, flags);
        if (r && !err)
            err = r;
        at = e;
    }
    up(&mm->mmap_sem);
    // A writeback error takes precedence over the report of a hole.
    return err ? err : unmapped;
}

// ---- A program's memory accesses ----

extern "C" int lx_mm_read(const void *addr, void *buf, unsigned long n)
{
    lx_enter();
    int r = mm_access((unsigned long)addr, static_cast<char *>(buf), n, false);
    lx_leave();
    return r;
}

extern "C" int lx_mm_write(void *addr, const void *buf, unsigned long n)
{
    lx_enter();
    // The const can be cast away because mm_access only reads from buf when write is true.
    int r = mm_access((unsigned long)addr, const_cast<char *>(static_cast<const char *>(buf)), n, true);
    lx_leave();
    return r;
}
