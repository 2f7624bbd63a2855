// File operations on behalf of a user: done directly when the uid is the
// current effective uid, else by a helper process that runs as the user
// and answers requests over a pair of pipes.
#ifndef KERWIN_USERFILE_H
#define KERWIN_USERFILE_H

#include <cstdint>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

enum UserFileType { USERFILE_LOCAL = 0, USERFILE_REMOTE = 1 };

struct UserFile {
  UserFileType type;
  int32_t handle; // for USERFILE_REMOTE a descriptor inside the helper
  unsigned char buf[512];
  uint32_t buf_first;
  uint32_t buf_last;
};

// Helper messages: 4-byte length of type and body, type, body.
#define USERFILE_MAX_PACKET 32000
#define USERFILE_OPEN 1
#define USERFILE_OPEN_REPLY 2
#define USERFILE_READ 3
#define USERFILE_READ_REPLY 4
#define USERFILE_WRITE 5
#define USERFILE_WRITE_REPLY 6
#define USERFILE_CLOSE 7
#define USERFILE_CLOSE_REPLY 8
#define USERFILE_LSEEK 9
#define USERFILE_LSEEK_REPLY 10
#define USERFILE_MKDIR 11
#define USERFILE_MKDIR_REPLY 12
#define USERFILE_STAT 13
#define USERFILE_STAT_REPLY 14
#define USERFILE_REMOVE 15
#define USERFILE_REMOVE_REPLY 16
#define USERFILE_POPEN 17
#define USERFILE_POPEN_REPLY 18
#define USERFILE_PCLOSE 19
#define USERFILE_PCLOSE_REPLY 20
#define USERFILE_GET_DES_1_MAGIC_PHRASE 21
#define USERFILE_GET_DES_1_MAGIC_PHRASE_REPLY 22

// The stat record of the STAT reply: the i386 Linux layout, host order.
struct UserFileStatRecord {
  uint64_t dev;
  uint32_t pad1;
  uint32_t ino;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t rdev;
  uint32_t pad2;
  uint32_t size;
  uint32_t blksize;
  uint32_t blocks;
  uint32_t atime;
  uint32_t unused1;
  uint32_t mtime;
  uint32_t unused2;
  uint32_t ctime;
  uint32_t unused3;
  uint32_t unused4;
  uint32_t unused5;
};
static_assert(sizeof(UserFileStatRecord) == 88, "stat record is 88 bytes");

void userfile_init(const char *username, uid_t uid, gid_t gid,
                   void (*cleanup_callback)(void *), void *context);
void userfile_uninit(void);
void userfile_close_pipes(void);

UserFile *userfile_open(uid_t uid, const char *path, int flags, mode_t mode);
int userfile_close(UserFile *uf);
int userfile_read(UserFile *uf, void *buf, unsigned int len);
int userfile_getc(UserFile *uf);
char *userfile_gets(char *buf, unsigned int size, UserFile *uf);
int userfile_write(UserFile *uf, const void *data, unsigned int len);
long userfile_lseek(UserFile *uf, long offset, int whence);
int userfile_mkdir(uid_t uid, const char *path, mode_t mode);
int userfile_stat(uid_t uid, const char *path, struct stat *st);
int userfile_remove(uid_t uid, const char *path);
UserFile *userfile_popen(uid_t uid, const char *command, const char *type);
int userfile_pclose(UserFile *uf);
UserFile *userfile_encapsulate_fd(int fd);
char *userfile_get_des_1_magic_phrase(void);
int userfile_check_owner_permissions(struct passwd *pw, const char *path);

// Test hooks: messages sent to the helper, and the helper's process id
// (-1 when none is running).
extern unsigned long userfile_messages_sent;
pid_t userfile_helper_pid(void);

#endif
