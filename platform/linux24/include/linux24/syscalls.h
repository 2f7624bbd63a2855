// The system-call table with the i386 slot numbers the module touches, and
// the file calls a program makes (listed below the first block).
// Each slot holds a function of its 2.4 prototype (as void *, as in the
// kernel); a caller casts to that prototype:
//   37  long sys_kill(int pid, int sig)
//   79  long sys_settimeofday(struct timeval *tv, struct timezone *tz)
//   80  long sys_getgroups16(int n, old_gid_t *list)
//   81  long sys_setgroups16(int n, old_gid_t *list)
//   137 free: sys_ni_syscall (-ENOSYS) until a module installs an entry;
//       the module's entry is long (*)(long code, long p1, long p2, long p3, long p4)
//   205 long sys_getgroups(int n, gid_t *list)
//   206 long sys_setgroups(int n, gid_t *list)
// The slots hold the layer's own implementations: nothing here issues the
// host's system calls (on this host 137 is another call). The file calls'
// records are those of linux24/stat.h (the stat slots take struct lx_stat,
// the layer's own record).
#pragma once
#include <linux24/types.h>

struct lx_stat;
struct kstatfs;
struct lx_utimbuf;

#define __NR_kill 37
#define __NR_settimeofday 79
#define __NR_getgroups 80
#define __NR_setgroups 81
#define __NR_yex 137
#define __NR_getgroups32 205
#define __NR_setgroups32 206
#define NR_syscalls 256

// File calls.
#define __NR_read 3
#define __NR_write 4
#define __NR_open 5
#define __NR_close 6
#define __NR_link 9
#define __NR_unlink 10
#define __NR_chmod 15
#define __NR_lseek 19
#define __NR_mount 21
#define __NR_umount 22
#define __NR_utime 30
#define __NR_sync 36
#define __NR_rename 38
#define __NR_mkdir 39
#define __NR_rmdir 40
#define __NR_dup 41
#define __NR_umount2 52
#define __NR_ioctl 54
#define __NR_fcntl 55
#define __NR_umask 60
#define __NR_symlink 83
#define __NR_readlink 85
#define __NR_munmap 91
#define __NR_truncate 92
#define __NR_ftruncate 93
#define __NR_fchmod 94
#define __NR_statfs 99
#define __NR_fstatfs 100
#define __NR_stat 106
#define __NR_lstat 107
#define __NR_fstat 108
#define __NR_fsync 118
#define __NR__llseek 140
#define __NR_getdents 141
#define __NR_msync 144
#define __NR_fdatasync 148
#define __NR_pread 180
#define __NR_pwrite 181
#define __NR_mmap2 192
#define __NR_chown32 212
#define __NR_getdents64 220

extern "C" {
extern void *sys_call_table[NR_syscalls];
long sys_ni_syscall(void);
long sys_kill(int pid, int sig);
long sys_settimeofday(struct timeval *tv, struct timezone *tz);
long sys_getgroups16(int n, old_gid_t *list);
long sys_setgroups16(int n, old_gid_t *list);
long sys_getgroups(int n, gid_t *list);
long sys_setgroups(int n, gid_t *list);

long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_open(const char *filename, int flags, int mode);
long sys_close(unsigned int fd);
long sys_link(const char *oldname, const char *newname);
long sys_unlink(const char *pathname);
long sys_chmod(const char *filename, unsigned int mode);
long sys_lseek(unsigned int fd, long offset, unsigned int origin);
long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data);
long sys_oldumount(char *name);
long sys_utime(const char *filename, struct lx_utimbuf *times);
long sys_sync(void);
long sys_rename(const char *oldname, const char *newname);
long sys_mkdir(const char *pathname, int mode);
long sys_rmdir(const char *pathname);
long sys_dup(unsigned int fildes);
long sys_umount(char *name, int flags);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_umask(int mask);
long sys_symlink(const char *oldname, const char *newname);
long sys_readlink(const char *path, char *buf, int bufsiz);
long sys_munmap(unsigned long addr, size_t len);
long sys_truncate(const char *path, long length);
long sys_ftruncate(unsigned int fd, long length);
long sys_fchmod(unsigned int fd, unsigned int mode);
long sys_statfs(const char *path, struct kstatfs *buf);
long sys_fstatfs(unsigned int fd, struct kstatfs *buf);
long sys_stat(const char *filename, struct lx_stat *statbuf);
long sys_lstat(const char *filename, struct lx_stat *statbuf);
long sys_fstat(unsigned int fd, struct lx_stat *statbuf);
long sys_fsync(unsigned int fd);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, long long *result,
                unsigned int origin);
long sys_getdents(unsigned int fd, void *dirent, unsigned int count);
long sys_msync(unsigned long start, size_t len, int flags);
long sys_fdatasync(unsigned int fd);
long sys_pread(unsigned int fd, char *buf, size_t count, long long pos);
long sys_pwrite(unsigned int fd, const char *buf, size_t count, long long pos);
// The address, or -errno (as unsigned: above -4096UL).
unsigned long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                        unsigned long fd, unsigned long pgoff);
long sys_chown(const char *filename, uid_t user, gid_t group);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
}
typedef long (*lx_syscall5_t)(long, long, long, long, long);
