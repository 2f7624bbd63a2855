// "memnet": a small file system of the tests, built the way a 2.4 network
// file system binds to the kernel. Its "server" is an in-memory store the
// tests can change behind the client's back; the client side keeps inodes
// in its own memory (released through d_iput, never by the kernel), checks
// cached names with d_revalidate, moves data through readpage, writepage,
// prepare_write and commit_write, writes back a shared mapping's dirty pages
// when the mapping closes, and has a lock operation and an ioctl. Counters
// and knobs let tests see and steer what the kernel calls.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct module;
struct semaphore;

namespace memnet {

// Exports: a mount's data is an export's name ("refuse" makes read_super
// fail).
void reset();
void add_export(const std::string &name);
void register_type();
void unregister_type();
extern struct module owner; // the type's module: a mount holds a use count

// The server's side of a path "export/a/b" (the other client's view).
bool srv_exists(const std::string &path);
std::string srv_read(const std::string &path);
void srv_write(const std::string &path, const std::string &data); // creates the file
void srv_rename(const std::string &from, const std::string &to);
void srv_mkdir(const std::string &path);

struct Counts {
    std::atomic<int> read_super{0}, put_super{0}, statfs{0};
    std::atomic<int> lookup{0}, revalidate{0}, revalidate_no{0}, d_iput{0};
    std::atomic<int> create{0}, mkdir{0}, unlink{0}, rmdir{0}, rename{0}, link{0}, symlink{0}, setattr{0};
    std::atomic<int> open{0}, flush{0}, release{0}, fsync{0}, readdir{0}, ioctl{0}, lock{0};
    std::atomic<int> readpage{0}, writepage{0}, prepare_write{0}, commit_write{0}, vma_close{0};
};
extern Counts counts;

// What the kernel passed, in order.
struct LockCall {
    int cmd, type;
    long long start, end;
    unsigned pid;
};
struct RangeCall {
    unsigned long index;
    unsigned from, to;
};
struct Log {
    std::mutex mu;
    std::vector<LockCall> locks;
    std::vector<RangeCall> commits, writepages;
    std::vector<std::string> events; // "flush", "release", "vma_close", "writepage", "put_super"...
    int put_super_euid = -1;
    bool put_super_saw_kernel_lock = false, read_super_saw_kernel_lock = false;
    int inodes_left_at_put_super = -1;
};
extern Log log;
std::vector<std::string> events();

// Knobs.
extern std::atomic<int> revalidate_no;    // this many d_revalidate calls say no
extern std::atomic<int> lock_refuse;      // errno the lock operation answers (0: agrees)
extern std::atomic<int> readpage_error;   // errno readpage fails with (0: none)
extern std::atomic<bool> vma_close_writes; // the mapping's close writes dirty pages back
extern std::atomic<bool> flush_writes;     // flush writes dirty pages back
// readpage waits on this semaphore (taking and giving it back) while armed.
void arm_readpage_gate();
void open_readpage_gate();

const unsigned IOC_NODE_ID = 0x6d01; // ioctl: writes the file's node id (u32) at arg
const unsigned IOC_PRUNE = 0x6d02;   // ioctl: the kernel drops the inode's unused names

} // namespace memnet
