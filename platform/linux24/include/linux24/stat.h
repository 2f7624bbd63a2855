// Records a program exchanges with the layer's file calls (linux24/harness.h):
// what stat, statfs, getdents, fcntl locks and utime read or fill in user
// memory. i386 widths; glibc has records of some of these names, so these
// carry names of their own where they would clash.
#pragma once
#include <linux24/types.h>

// stat, lstat, fstat: the layer's own record (32-bit ids, 64-bit size).
struct lx_stat {
    u32 st_dev;
    u32 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_blksize;
    s64 st_size;
    u32 st_blocks;   // 512-byte units
    u32 st_atime_s;  // seconds
    u32 st_mtime_s;
    u32 st_ctime_s;
};
static_assert(sizeof(struct lx_stat) == 56, "lx_stat is fourteen words");

// statfs, fstatfs, and what a file system's statfs operation fills in.
struct kstatfs {
    long f_type;
    long f_bsize;
    long f_blocks;
    long f_bfree;
    long f_bavail;
    long f_files;
    long f_ffree;
    struct { int val[2]; } f_fsid;
    long f_namelen;
    long f_spare[6];
};
static_assert(sizeof(struct kstatfs) == 64, "statfs is sixteen words");

// getdents: records of d_reclen bytes (a multiple of 4); d_off is where the
// listing goes on after this entry.
struct linux_dirent {
    unsigned long d_ino;
    unsigned long d_off;
    unsigned short d_reclen;
    char d_name[2]; // NUL-terminated, d_reclen - 10 bytes at most
};
// getdents64: records of d_reclen bytes (a multiple of 8), with the type the
// file system gave (DT_*).
struct linux_dirent64 {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[5];
};
#define LX_DIRENT_NAME_OFFSET 10
#define LX_DIRENT64_NAME_OFFSET 19

// fcntl F_GETLK, F_SETLK, F_SETLKW (l_len 0: to the end of the file).
struct lx_flock {
    short l_type;   // F_RDLCK 0, F_WRLCK 1, F_UNLCK 2
    short l_whence; // SEEK_SET, SEEK_CUR, SEEK_END
    long l_start;
    long l_len;
    int l_pid;
};
static_assert(sizeof(struct lx_flock) == 16, "flock is four words");

// utime: seconds.
struct lx_utimbuf {
    long actime;
    long modtime;
};
