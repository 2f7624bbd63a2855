// The client and server of "memnet" (see memnet.h). Kernel code: it runs
// as the calling task, under the emulated CPU in the uniprocessor build.
#define LINUX24_NO_CURRENT 1
#include "memnet.h"

#include <cstdlib>
#include <map>
#include <linux24/linux24.h>

namespace memnet {

// Implements a small network-style file system in one process: a locked table of nodes plays the
// server, and inode, dentry, file and page operations play the client. Each node has a version
// that changes bump; refresh compares it with the version kept in the client's inode, and on a
// difference reloads the attributes and drops the cached pages. The client's own data writes copy
// the new version back, so its pages survive them. Mounting goes through read_super, which needs
// an export added beforehand. The functions at the end let tests change the server directly, set
// knobs and read what was logged.
struct module owner = {sizeof(struct module), nullptr, "memnet", 0, ATOMIC_INIT(0), 0};
Counts counts;
Log log;
std::atomic<int> revalidate_no{0}, lock_refuse{0}, readpage_error{0};
std::atomic<bool> vma_close_writes{true}, flush_writes{true};

namespace {

// ---- The server ----

struct Node {
    unsigned mode = 0; // type and permission bits
    unsigned uid = 0, gid = 0, nlink = 1;
    std::string data; // a file's bytes, a link's text
    // Maps a name to a node id. "." and ".." are not stored, so an empty map means an empty
    // directory.
    std::map<std::string, unsigned> entries;
    // A change that leaves this number alone stays unnoticed by refresh, so code that alters a
    // node has to bump it.
    unsigned version = 1;
    long mtime = 0;
};

// Guards nodes, exports and next_id. It is not recursive: helpers ending in _locked expect it
// held, while refresh, get_inode and store take it themselves and must be called without it. These
// objects are never deleted, so they outlast static destruction.
std::mutex &srv_mu = *new std::mutex;
std::map<unsigned, Node> &nodes = *new std::map<unsigned, Node>;
std::map<std::string, unsigned> &exports = *new std::map<std::string, unsigned>;
// Ids start at 1 because 0 stands for "no node" in resolve_locked and lookup.
unsigned next_id = 1;

// Adds an unnamed node; the caller enters it in a directory or in exports. A directory starts with
// two links, its name and its own ".". Adding to the map leaves references to other nodes valid.
unsigned new_node_locked(unsigned mode, unsigned uid, unsigned gid)
{
    unsigned id = next_id++;
    Node &n = nodes[id];
    n.mode = mode;
    n.uid = uid;
    n.gid = gid;
    n.nlink = S_ISDIR(mode) ? 2 : 1;
    return id;
}

// The node of "export/a/b", 0 when there is none (server lock held);
// *parent and *leaf name the last step.
unsigned resolve_locked(const std::string &path, unsigned *parent = nullptr, std::string *leaf = nullptr)
{
    // For "export/a/b" slash is 6 and next is 8, so the first name has 8 - 6 - 1 = 1 character,
    // "a"; the second round finds no further slash and takes "b". A bare "export" skips the loop
    // and leaves *parent and *leaf untouched.
    size_t slash = path.find('/');
    auto ex = exports.find(path.substr(0, slash));
    if (ex == exports.end())
        return 0;
    unsigned id = ex->second;
    while (slash != std::string::npos) {
        size_t next = path.find('/', slash + 1);
        std::string name = path.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
        if (parent)
            *parent = id;
        if (leaf)
            *leaf = name;
        auto it = nodes[id].entries.find(name);
        id = it == nodes[id].entries.end() ? 0 : it->second;
        // Only a missing middle step stops here. A missing last step leaves the loop with id 0 but
        // with *parent and *leaf set, which is what srv_write and srv_mkdir need to create it.
        if (id == 0 && next != std::string::npos)
            return 0;
        slash = next;
    }
    return id;
}

// ---- Semaphore of the readpage gate ----

struct semaphore gate;
std::atomic<bool> gate_armed{false};

// ---- The client ----

struct msb {
    unsigned root;
    // Guards the map and the drop of an inode's last reference. get_inode takes srv_mu while
    // holding it, so never take the two the other way round.
    std::mutex mu;
    std::map<unsigned, struct inode *> inodes; // node id -> the client's inode
};

// The client's inode, in the file system's own memory.
struct minode {
    // Must stay the first member: MI casts a pointer to this field straight to the minode around
    // it.
    struct inode vfs;
    unsigned id;
    unsigned version; // the server's, when the pages were last known good
};

msb *MSB(struct super_block *sb) { return static_cast<msb *>(sb->u.generic_sbp); }
minode *MI(struct inode *inode) { return reinterpret_cast<minode *>(inode); }

// Declared ahead because fill_locked and lookup point at these tables, while the tables name
// functions defined further down.
extern struct inode_operations dir_iops, file_iops, link_iops;
extern struct file_operations dir_fops, file_fops;
extern struct address_space_operations file_aops, link_aops;
extern struct dentry_operations dops;
extern struct super_operations sops;

void note(const char *what)
{
    // The log has one lock for all its lists, so events from several threads end up in a single
    // order.
    std::lock_guard<std::mutex> lk(log.mu);
    log.events.push_back(what);
}

// Copies the server's attributes into the inode (server lock held).
void fill_locked(struct inode *inode, const Node &n)
{
    inode->i_mode = (umode_t)n.mode;
    inode->i_uid = n.uid;
    inode->i_gid = n.gid;
    inode->i_nlink = (nlink24_t)n.nlink;
    inode->i_size = (loff_t)n.data.size();
    inode->i_mtime = inode->i_ctime = inode->i_atime = n.mtime;
    // Blocks of 512 bytes, rounded up: 513 bytes give (513 + 511) / 512 = 2.
    inode->i_blocks = (unsigned long)((n.data.size() + 511) / 512);
    inode->i_blksize = PAGE_SIZE;
    // The type bits choose the operations. Whatever is neither a directory nor a link is treated
    // as a regular file.
    if (S_ISDIR(n.mode)) {
        inode->i_op = &dir_iops;
        inode->i_fop = &dir_fops;
    } else if (S_ISLNK(n.mode)) {
        inode->i_op = &link_iops;
        inode->i_fop = nullptr;
        inode->i_data.a_ops = &link_aops;
    } else {
        inode->i_op = &file_iops;
        inode->i_fop = &file_fops;
        inode->i_data.a_ops = &file_aops;
    }
}

// The client's inode of node id, with one more reference.
struct inode *get_inode(struct super_block *sb, unsigned id)
{
    msb *m = MSB(sb);
    // Held from the search to the insertion, so two callers cannot build two inodes for one node.
    std::lock_guard<std::mutex> lk(m->mu);
    auto it = m->inodes.find(id);
    if (it != m->inodes.end()) {
        atomic_inc(&it->second->i_count);
        return it->second;
    }
    // Raw memory, no constructor run: inode_init_once and the assignments below set it up, and
    // put_inode gives it back with free.
    auto *mi = static_cast<minode *>(malloc(sizeof(minode)));
    inode_init_once(&mi->vfs);
    mi->id = id;
    struct inode *inode = &mi->vfs;
    atomic_set(&inode->i_count, 1);
    inode->i_sb = sb;
    inode->i_dev = sb->s_dev;
    inode->i_ino = id;
    inode->i_blkbits = 12;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        fill_locked(inode, nodes[id]);
        // Read under the same lock as the attributes, so the version matches exactly what was
        // copied.
        mi->version = nodes[id].version;
    }
    m->inodes[id] = inode;
    return inode;
}

// Gives back one reference. The last one takes the inode out of the map, writes its dirty pages to
// the server, drops the pages and frees the memory, so the caller must not touch the inode
// afterwards.
void put_inode(struct inode *inode)
{
    msb *m = MSB(inode->i_sb);
    {
        std::lock_guard<std::mutex> lk(m->mu);
        // Counting down under the map's lock keeps get_inode from finding an inode whose count has
        // just reached zero.
        if (!atomic_dec_and_test(&inode->i_count))
            return;
        m->inodes.erase(MI(inode)->id);
    }
    // Nothing written is lost with the inode.
    filemap_fdatasync(&inode->i_data);
    // The wait has to come before the truncation and the free: writepage still uses the page and
    // the inode's id.
    filemap_fdatawait(&inode->i_data);
    truncate_inode_pages(&inode->i_data, 0);
    free(MI(inode));
}

// The server's view of the inode, and its pages dropped when the server's
// data changed since they were read.
int refresh(struct inode *inode)
{
    bool changed;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        auto it = nodes.find(MI(inode)->id);
        // Removed nodes stay in the table with no links, so this happens only when the id itself
        // is unknown, as after reset.
        if (it == nodes.end())
            return -ESTALE;
        changed = it->second.version != MI(inode)->version;
        if (changed) {
            fill_locked(inode, it->second);
            MI(inode)->version = it->second.version;
        }
    }
    // Done after srv_mu is released, because the page operations take that lock themselves.
    if (changed)
        invalidate_inode_pages(inode);
    return 0;
}

// ---- Dentries ----

int d_revalidate(struct dentry *dentry, int)
{
    counts.revalidate++;
    // The root has no name in a parent directory that could be checked.
    if (IS_ROOT(dentry))
        return 1;
    int no = revalidate_no.load();
    while (no > 0) {
        // Each refusal uses up one count: with the knob at 2, two calls answer 0 and the third
        // does the real check. A failed exchange reloads no, so the loop ends if another thread
        // took the last count.
        if (revalidate_no.compare_exchange_weak(no, no - 1)) {
            counts.revalidate_no++;
            return 0;
        }
    }
    unsigned dir = MI(dentry->d_parent->d_inode)->id;
    std::string name(reinterpret_cast<const char *>(dentry->d_name.name), dentry->d_name.len);
    std::lock_guard<std::mutex> s(srv_mu);
    auto &e = nodes[dir].entries;
    auto it = e.find(name);
    // A dentry with an inode holds while its name still leads to the same node id; one without an
    // inode holds while the name is still absent. A file deleted and created again under the same
    // name gets a new id and so fails.
    bool ok = dentry->d_inode ? it != e.end() && it->second == MI(dentry->d_inode)->id : it == e.end();
    if (!ok)
        counts.revalidate_no++;
    return ok;
}

// Takes over the reference the dentry held on its inode. Memory from get_inode has to end in
// put_inode, which matches its malloc with free.
void d_iput(struct dentry *, struct inode *inode)
{
    counts.d_iput++;
    put_inode(inode);
}

struct dentry_operations dops = {d_revalidate, nullptr, nullptr, nullptr, nullptr, d_iput};

// ---- Directory operations ----

std::string name_of(struct dentry *d) { return std::string(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len); }

// A name the server lacks is not an error: the dentry is added without an inode and remembers the
// absence. Returning null tells the caller to go on with the dentry it passed.
struct dentry *lookup(struct inode *dir, struct dentry *dentry)
{
    counts.lookup++;
    unsigned id = 0;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        auto &e = nodes[MI(dir)->id].entries;
        auto it = e.find(name_of(dentry));
        if (it != e.end())
            id = it->second;
    }
    // Set before d_add makes the dentry findable, and for absent names too, so that d_revalidate
    // can notice when the name appears.
    dentry->d_op = &dops;
    d_add(dentry, id ? get_inode(dir->i_sb, id) : nullptr);
    return nullptr;
}

// A new node named by dentry in dir; the dentry gets its inode.
int make(struct inode *dir, struct dentry *dentry, unsigned mode, const std::string &data)
{
    struct task_struct *t = get_current();
    unsigned id;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        Node &d = nodes[MI(dir)->id];
        if (d.entries.count(name_of(dentry)))
            return -EEXIST;
        // The new node belongs to the calling task's file system ids, not to its real or effective
        // ones.
        id = new_node_locked(mode, t->fsuid, t->fsgid);
        nodes[id].data = data;
        nodes[MI(dir)->id].entries[name_of(dentry)] = id;
        nodes[MI(dir)->id].version++;
        // The ".." of a new subdirectory counts as a link to its parent.
        if (S_ISDIR(mode))
            nodes[MI(dir)->id].nlink++;
    }
    // Brings the new version and link count into the directory's inode; it must wait until the
    // block above has released srv_mu.
    refresh(dir);
    dentry->d_op = &dops;
    // The reference from get_inode now belongs to the dentry and comes back through d_iput.
    d_instantiate(dentry, get_inode(dir->i_sb, id));
    return 0;
}

// The mode is stored as given, type bits included, whereas mkdir and symlink set the type
// themselves.
int create(struct inode *dir, struct dentry *dentry, int mode)
{
    counts.create++;
    return make(dir, dentry, (unsigned)mode, "");
}

int mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
    counts.mkdir++;
    return make(dir, dentry, S_IFDIR | ((unsigned)mode & 07777), "");
}

// The target text becomes the node's data, so the link's size is the length of its text.
int symlink(struct inode *dir, struct dentry *dentry, const char *target)
{
    counts.symlink++;
    return make(dir, dentry, S_IFLNK | 0777, target);
}

int link(struct dentry *old, struct inode *dir, struct dentry *dentry)
{
    counts.link++;
    unsigned id = MI(old->d_inode)->id;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        nodes[MI(dir)->id].entries[name_of(dentry)] = id;
        nodes[MI(dir)->id].version++;
        nodes[id].nlink++;
        // The link count is an attribute of the target, so its version moves too and the refresh
        // below loads the new count.
        nodes[id].version++;
    }
    refresh(old->d_inode);
    refresh(dir);
    dentry->d_op = &dops;
    d_instantiate(dentry, get_inode(dir->i_sb, id));
    return 0;
}

// Shared by unlink and rmdir. It removes the name but keeps the node, so an inode that is still
// open can go on reading and writing its data.
int remove(struct inode *dir, struct dentry *dentry, bool isdir)
{
    unsigned id = MI(dentry->d_inode)->id;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        if (isdir && !nodes[id].entries.empty())
            return -ENOTEMPTY;
        nodes[MI(dir)->id].entries.erase(name_of(dentry));
        nodes[MI(dir)->id].version++;
        if (isdir)
            nodes[MI(dir)->id].nlink--;
        // An empty directory loses its name and its "." together and drops to 0; a file loses one
        // link and may live on under other names.
        nodes[id].nlink = isdir ? 0 : nodes[id].nlink - 1;
        nodes[id].version++;
    }
    refresh(dir);
    refresh(dentry->d_inode);
    return 0;
}

int unlink(struct inode *dir, struct dentry *dentry)
{
    counts.unlink++;
    return remove(dir, dentry, false);
}

int rmdir(struct inode *dir, struct dentry *dentry)
{
    counts.rmdir++;
    return remove(dir, dentry, true);
}

int rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
    counts.rename++;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        auto &to = nodes[MI(new_dir)->id].entries;
        auto t = to.find(name_of(new_dentry));
        if (t != to.end()) {
            // Files have no entries, so this stops only the replacement of a directory that still
            // has contents.
            if (!nodes[t->second].entries.empty())
                return -ENOTEMPTY;
            nodes[t->second].nlink = 0;
            to.erase(t);
        }
        unsigned id = nodes[MI(old_dir)->id].entries[name_of(old_dentry)];
        nodes[MI(old_dir)->id].entries.erase(name_of(old_dentry));
        nodes[MI(new_dir)->id].entries[name_of(new_dentry)] = id;
        nodes[MI(old_dir)->id].version++;
        nodes[MI(new_dir)->id].version++;
    }
    // Only the server's entries and the two directory inodes change here; the dentries are left to
    // the caller.
    refresh(old_dir);
    refresh(new_dir);
    return 0;
}

int revalidate(struct dentry *dentry) { return refresh(dentry->d_inode); }

int setattr(struct dentry *dentry, struct iattr *attr)
{
    counts.setattr++;
    struct inode *inode = dentry->d_inode;
    // Permission is checked before the server is touched, so a refused change leaves both sides as
    // they were.
    int err = inode_change_ok(inode, attr);
    if (err)
        return err;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        Node &n = nodes[MI(inode)->id];
        // Shrinking cuts the data, growing fills it with zeros.
        if (attr->ia_valid & ATTR_SIZE)
            n.data.resize((size_t)attr->ia_size, '\0');
        // The type bits always come from the node; only the permission bits can be changed.
        if (attr->ia_valid & ATTR_MODE)
            n.mode = (n.mode & S_IFMT) | (attr->ia_mode & 07777);
        if (attr->ia_valid & ATTR_UID)
            n.uid = attr->ia_uid;
        if (attr->ia_valid & ATTR_GID)
            n.gid = attr->ia_gid;
        if (attr->ia_valid & ATTR_MTIME)
            n.mtime = attr->ia_mtime;
        n.version++;
        MI(inode)->version = n.version; // our own change: the pages stay good
    }
    return inode_setattr(inode, attr); // truncation drops the pages beyond
}

// ---- Files ----

int open(struct inode *, struct file *)
{
    counts.open++;
    return 0;
}

// Starts the writing and waits for it, so writepage has run for the dirty pages by the time this
// returns.
void write_back(struct inode *inode)
{
    filemap_fdatasync(inode->i_mapping);
    filemap_fdatawait(inode->i_mapping);
}

int flush(struct file *file)
{
    counts.flush++;
    // Logged before the pages are written, so "flush" stands ahead of the "writepage" events it
    // causes.
    note("flush");
    if (flush_writes && S_ISREG(file->f_dentry->d_inode->i_mode))
        write_back(file->f_dentry->d_inode);
    return 0;
}

int release(struct inode *, struct file *)
{
    counts.release++;
    note("release");
    return 0;
}

// Only counts and logs the call; it writes no pages itself.
int fsync(struct file *, struct dentry *, int)
{
    counts.fsync++;
    note("fsync");
    return 0;
}

ssize_t read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    // Without this check, pages cached earlier would hide a change made on the server. If the node
    // is gone, the read fails with ESTALE.
    int err = refresh(file->f_dentry->d_inode);
    if (err)
        return err;
    return generic_file_read(file, buf, count, ppos);
}

// Entries at their index: ".", "..", then the server's in name order.
int readdir(struct file *file, void *dirent, filldir_t filldir)
{
    counts.readdir++;
    struct inode *dir = file->f_dentry->d_inode;
    struct entry {
        std::string name;
        unsigned id;
        unsigned type;
    };
    std::vector<entry> list;
    {
        // The list is built under the lock, and filldir is called only after its release.
        std::lock_guard<std::mutex> s(srv_mu);
        list.push_back({".", MI(dir)->id, DT_DIR});
        struct inode *parent = file->f_dentry->d_parent->d_inode;
        // get_inode sets i_ino to the node id, so the parent's number can be used directly.
        list.push_back({"..", parent ? (unsigned)parent->i_ino : MI(dir)->id, DT_DIR});
        for (auto &kv : nodes[MI(dir)->id].entries) {
            unsigned m = nodes[kv.second].mode;
            list.push_back({kv.first, kv.second, S_ISDIR(m) ? DT_DIR : S_ISLNK(m) ? DT_LNK : DT_REG});
        }
    }
    for (size_t i = (size_t)file->f_pos; i < list.size(); i++) {
        if (filldir(dirent, list[i].name.c_str(), (int)list[i].name.size(), (loff_t)i, list[i].id, list[i].type))
            break;
        // Moves on only after filldir accepted the entry. If the buffer takes two of four entries,
        // f_pos stays at 2 and the next call starts with list[2]; a position past the end adds
        // nothing, which marks the end.
        file->f_pos = (loff_t)i + 1;
    }
    return 0;
}

int ioctl(struct inode *inode, struct file *, unsigned int cmd, unsigned long arg)
{
    counts.ioctl++;
    if (cmd == IOC_PRUNE) {
        d_prune_aliases(inode);
        return 0;
    }
    if (cmd != IOC_NODE_ID)
        return -ENOTTY;
    return put_user((u32)MI(inode)->id, reinterpret_cast<u32 *>(arg)) ? -EFAULT : 0;
}

int lock(struct file *file, int cmd, struct file_lock *fl)
{
    counts.lock++;
    {
        std::lock_guard<std::mutex> lk(log.mu);
        // Recorded before the refusal and before F_GETLK overwrites fl, so the log shows the
        // request as it arrived.
        log.locks.push_back({cmd, fl->fl_type, fl->fl_start, fl->fl_end, fl->fl_pid});
    }
    if (lock_refuse)
        return -lock_refuse;
    // A query answers through fl: it receives the conflicting lock's type, owner and range, or
    // F_UNLCK when nothing conflicts. For other commands, returning 0 merely agrees; no lock is
    // set here.
    if (cmd == F_GETLK) {
        struct file_lock *c = posix_test_lock(file, fl);
        if (c) {
            fl->fl_type = c->fl_type;
            fl->fl_pid = c->fl_pid;
            fl->fl_start = c->fl_start;
            fl->fl_end = c->fl_end;
        } else {
            fl->fl_type = F_UNLCK;
        }
    }
    return 0;
}

// A copy of the kernel's mapping operations whose close writes the
// mapping's dirty pages back, as a network file system stores at close.
struct vm_operations_struct vm_ops_copy;
std::once_flag vm_ops_once;

void vma_close(struct vm_area_struct *vma)
{
    counts.vma_close++;
    note("vma_close");
    if (vma_close_writes)
        write_back(vma->vm_file->f_dentry->d_inode);
}

int mmap(struct file *file, struct vm_area_struct *vma)
{
    int err = generic_file_mmap(file, vma);
    if (err)
        return err;
    // generic_file_mmap has to run first, since the table it puts in the vma is what gets copied.
    // The copy is made once, by the first mapping, and then shared; concurrent callers wait until
    // it is complete.
    std::call_once(vm_ops_once, [vma] {
        vm_ops_copy = *vma->vm_ops;
        vm_ops_copy.close = vma_close;
    });
    vma->vm_ops = &vm_ops_copy;
    return 0;
}

// ---- Pages ----

int readpage(struct file *, struct page *page)
{
    counts.readpage++;
    // Taking the semaphore and giving it straight back passes one up along from waiter to waiter,
    // so a single up frees them all.
    if (gate_armed) {
        down(&gate);
        up(&gate);
    }
    struct inode *inode = page->mapping->host;
    ClearPageError(page);
    if (int e = readpage_error.load()) {
        SetPageError(page);
        // The page arrives locked and has to be unlocked on failure too, or those waiting for it
        // would never wake.
        UnlockPage(page);
        return -e;
    }
    char *p = static_cast<char *>(kmap(page));
    // Clears the whole page first, so bytes beyond the end of the data read as zeros.
    memset(p, 0, PAGE_SIZE);
    {
        std::lock_guard<std::mutex> s(srv_mu);
        const std::string &data = nodes[MI(inode)->id].data;
        size_t at = (size_t)page->index * PAGE_SIZE;
        // With 5000 bytes of data, page 1 starts at 4096 and gets 904 bytes, while page 2 starts
        // at 8192 and stays all zeros.
        if (at < data.size())
            memcpy(p, data.data() + at, std::min((size_t)PAGE_SIZE, data.size() - at));
    }
    // Set before the unlock, so a reader woken by the unlock finds the page valid.
    SetPageUptodate(page);
    UnlockPage(page);
    return 0;
}

// Bytes [from, to) of the page go to the server.
void store(struct inode *inode, struct page *page, unsigned from, unsigned to)
{
    std::lock_guard<std::mutex> s(srv_mu);
    Node &n = nodes[MI(inode)->id];
    size_t at = (size_t)page->index * PAGE_SIZE + from;
    // Writing beyond the end extends the data, with zeros in any gap.
    if (n.data.size() < at + (to - from))
        n.data.resize(at + (to - from), '\0');
    memcpy(&n.data[at], static_cast<char *>(page->virtual_) + from, to - from);
    n.version++;
    // Our own write: without this, the next refresh would take it for a foreign change and drop
    // the pages.
    MI(inode)->version = n.version;
}

int writepage(struct page *page)
{
    counts.writepage++;
    note("writepage");
    struct inode *inode = page->mapping->host;
    unsigned long last = (unsigned long)(inode->i_size >> PAGE_SHIFT);
    // With i_size 5000, last is 1: page 0 sends 4096 bytes and page 1 sends 904. With 8192, last
    // is 2 and its count is 0, so page 2 lies wholly beyond the end and is refused below, though
    // it is logged.
    unsigned count = page->index < last ? (unsigned)PAGE_SIZE : (unsigned)(inode->i_size & (PAGE_SIZE - 1));
    {
        std::lock_guard<std::mutex> lk(log.mu);
        log.writepages.push_back({page->index, 0, count});
    }
    if (page->index > last || count == 0) {
        UnlockPage(page);
        return -EIO;
    }
    store(inode, page, 0, count);
    SetPageUptodate(page);
    UnlockPage(page);
    return 0;
}

// Nothing needs reading in beforehand, because commit_write sends just the written bytes and does
// not mark the page up to date.
int prepare_write(struct file *, struct page *, unsigned, unsigned)
{
    counts.prepare_write++;
    return 0;
}

int commit_write(struct file *, struct page *page, unsigned from, unsigned to)
{
    counts.commit_write++;
    struct inode *inode = page->mapping->host;
    {
        std::lock_guard<std::mutex> lk(log.mu);
        log.commits.push_back({page->index, from, to});
    }
    // The bytes reach the server at once, so an ordinary write does not depend on a later
    // writepage.
    store(inode, page, from, to);
    loff_t end = (loff_t)page->index * PAGE_SIZE + to;
    // The size only grows: writing up to byte 904 of page 1 gives an end of 5000, but an overwrite
    // inside a longer file changes nothing.
    if (end > inode->i_size)
        inode->i_size = end;
    return 0;
}

int link_readpage(struct file *, struct page *page)
{
    counts.readpage++;
    char *p = static_cast<char *>(kmap(page));
    memset(p, 0, PAGE_SIZE);
    {
        std::lock_guard<std::mutex> s(srv_mu);
        const std::string &text = nodes[MI(page->mapping->host)->id].data;
        // At most PAGE_SIZE - 1 bytes, so the cleared page always keeps a zero after the text.
        memcpy(p, text.data(), std::min(text.size(), (size_t)PAGE_SIZE - 1));
    }
    SetPageUptodate(page);
    UnlockPage(page);
    return 0;
}

// ---- The super block ----

int statfs(struct super_block *, struct kstatfs *buf)
{
    // Fixed answers that do not depend on the server's contents; f_type repeats the s_magic set in
    // read_super.
    counts.statfs++;
    buf->f_type = 0x6d656d6e;
    buf->f_bsize = 4096;
    buf->f_blocks = 1000;
    buf->f_bfree = 600;
    buf->f_bavail = 500;
    buf->f_files = 100;
    buf->f_ffree = 50;
    buf->f_namelen = 255;
    return 0;
}

void put_super(struct super_block *sb)
{
    counts.put_super++;
    note("put_super");
    msb *m = MSB(sb);
    {
        std::lock_guard<std::mutex> lk(log.mu);
        log.put_super_euid = (int)get_current()->euid;
        log.put_super_saw_kernel_lock = get_current()->lock_depth >= 0;
        std::lock_guard<std::mutex> l2(m->mu);
        // Counts inodes whose last reference never came back through put_inode; 0 means the
        // unmount released them all.
        log.inodes_left_at_put_super = (int)m->inodes.size();
    }
    delete m;
    sb->u.generic_sbp = nullptr;
}

struct super_block *read_super(struct super_block *sb, void *data, int)
{
    counts.read_super++;
    {
        std::lock_guard<std::mutex> lk(log.mu);
        log.read_super_saw_kernel_lock = get_current()->lock_depth >= 0;
    }
    std::string name = data ? static_cast<const char *>(data) : "";
    unsigned root;
    {
        std::lock_guard<std::mutex> s(srv_mu);
        auto it = exports.find(name);
        // Fails before anything is allocated, so there is nothing to undo. The name "refuse" fails
        // even if such an export exists.
        if (name == "refuse" || it == exports.end())
            return nullptr;
        root = it->second;
    }
    auto *m = new msb;
    m->root = root;
    // Must be set before get_inode, which reaches the inode map through the super block.
    sb->u.generic_sbp = m;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = 0x6d656d6e;
    sb->s_maxbytes = 0x7fffffffULL;
    sb->s_op = &sops;
    struct inode *inode = get_inode(sb, root);
    sb->s_root = d_alloc_root(inode);
    // The root never passes through lookup, so it gets its operations here; without them its inode
    // would not return through d_iput.
    sb->s_root->d_op = &dops;
    return sb;
}

// These tables are filled by position, so each entry must stay in the slot order of the kernel's
// structure.
struct inode_operations dir_iops = {create, lookup, link, unlink, symlink, mkdir, rmdir, nullptr,
                                    rename, nullptr, nullptr, nullptr, nullptr, revalidate, setattr, nullptr};
struct inode_operations file_iops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, revalidate, setattr, nullptr};
struct inode_operations link_iops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, page_readlink, page_follow_link, nullptr, nullptr, nullptr, setattr, nullptr};
struct file_operations dir_fops = {&owner, nullptr, generic_read_dir, nullptr, readdir, nullptr, ioctl, nullptr, open,
                                   nullptr, release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
struct file_operations file_fops = {&owner, nullptr, read, generic_file_write, nullptr, nullptr, ioctl, mmap, open,
                                    flush, release, fsync, nullptr, lock, nullptr, nullptr, nullptr, nullptr};
struct address_space_operations file_aops = {writepage, readpage, nullptr, prepare_write, commit_write,
                                             nullptr, nullptr, nullptr, nullptr};
struct address_space_operations link_aops = {nullptr, link_readpage, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr};
struct super_operations sops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, put_super, nullptr, nullptr,
                                nullptr, statfs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
struct file_system_type type = {"memnet", 0, read_super, &owner, nullptr, nullptr};
} // namespace

// ---- The tests' side ----

void reset()
{
    // Atomics cannot be copied, so the counters are destroyed and built anew in place, which
    // returns each to 0.
    counts.~Counts();
    new (&counts) Counts;
    {
        std::lock_guard<std::mutex> lk(log.mu);
        log.locks.clear();
        log.commits.clear();
        log.writepages.clear();
        log.events.clear();
        log.put_super_euid = -1;
        log.put_super_saw_kernel_lock = log.read_super_saw_kernel_lock = false;
        log.inodes_left_at_put_super = -1;
    }
    std::lock_guard<std::mutex> s(srv_mu);
    nodes.clear();
    exports.clear();
    // Ids are handed out again from 1, so no mount may outlive a reset: an old inode's id could
    // then name a different node.
    next_id = 1;
    revalidate_no = 0;
    lock_refuse = 0;
    readpage_error = 0;
    vma_close_writes = true;
    flush_writes = true;
    gate_armed = false;
}

// Creates an empty root directory open to everyone. Using a name again points the export at a new,
// empty directory.
void add_export(const std::string &name)
{
    std::lock_guard<std::mutex> s(srv_mu);
    exports[name] = new_node_locked(S_IFDIR | 0777, 0, 0);
}

void register_type() { register_filesystem(&type); }
void unregister_type() { unregister_filesystem(&type); }

bool srv_exists(const std::string &path)
{
    std::lock_guard<std::mutex> s(srv_mu);
    return resolve_locked(path) != 0;
}

// A missing path and an empty file both give an empty string; srv_exists tells them apart.
std::string srv_read(const std::string &path)
{
    std::lock_guard<std::mutex> s(srv_mu);
    unsigned id = resolve_locked(path);
    return id ? nodes[id].data : std::string();
}

// Replaces the whole contents. The client is not told: it sees the new version at its next
// refresh. Creating the file also bumps the parent, whose entries changed.
void srv_write(const std::string &path, const std::string &data)
{
    std::lock_guard<std::mutex> s(srv_mu);
    unsigned parent = 0;
    std::string leaf;
    unsigned id = resolve_locked(path, &parent, &leaf);
    if (id == 0) {
        id = new_node_locked(S_IFREG | 0666, 0, 0);
        nodes[parent].entries[leaf] = id;
        nodes[parent].version++;
    }
    nodes[id].data = data;
    nodes[id].version++;
}

// Does nothing when the path already exists, whatever its type.
void srv_mkdir(const std::string &path)
{
    std::lock_guard<std::mutex> s(srv_mu);
    unsigned parent = 0;
    std::string leaf;
    if (resolve_locked(path, &parent, &leaf) == 0) {
        nodes[parent].entries[leaf] = new_node_locked(S_IFDIR | 0777, 0, 0);
        nodes[parent].version++;
    }
}

void srv_rename(const std::string &from, const std::string &to)
{
    std::lock_guard<std::mutex> s(srv_mu);
    unsigned fp = 0, tp = 0;
    std::string fl, tl;
    unsigned id = resolve_locked(from, &fp, &fl);
    // Wanted only for the target's parent and leaf. The returned id is ignored, and an existing
    // entry of that name is simply overwritten.
    resolve_locked(to, &tp, &tl);
    if (id == 0)
        return;
    nodes[fp].entries.erase(fl);
    nodes[tp].entries[tl] = id;
    nodes[fp].version++;
    nodes[tp].version++;
}

// Returns a copy made under the lock, so a test can walk it while other threads go on logging.
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> lk(log.mu);
    return log.events;
}

void arm_readpage_gate()
{
    // The semaphore must be ready before the flag is raised, since readpage uses it as soon as it
    // sees the flag.
    sema_init(&gate, 0);
    gate_armed = true;
}

void open_readpage_gate()
{
    // Lowered first, so new readers pass by the semaphore; the up then frees those already
    // waiting, one after another.
    gate_armed = false;
    up(&gate);
}

} // namespace memnet
