// vellum: cron credential files under /var/adm/krb5.
#ifndef CREDTOOLS_VELLUM_H
#define CREDTOOLS_VELLUM_H

#include <stddef.h>
#include <sys/types.h>

#define VELLUM_DIR_ADM "/var/adm"
#define VELLUM_DIR_KRB5 "/var/adm/krb5"
#define VELLUM_LOGIN_CHARS 10
#define VELLUM_HOST_CHARS 65
#define VELLUM_PATH_SIZE 1024
#define VELLUM_WORK_SIZE 82
#define VELLUM_NAME_CHARS 22

int vellum_main(int argc, char **argv);

// Name of the credential file (22 characters) for the calling user on this
// host; work receives the string that was digested.
int credential_file_name(char *work, size_t work_size, char *out, size_t out_size);

// 0 when the encoding and its NUL fit into out; otherwise the number of
// characters the encoding needs.
size_t encode_name64(const unsigned char *bytes, size_t length, char *out, size_t out_size);

void lower_case_name(char *string);

// Every call below works on descriptors opened without following a final
// symbolic link; path only names the object in messages.
int ensure_directory(const char *path, mode_t mode, mode_t forbidden, int *fd_out);
int ensure_file(int dirfd, const char *path, const char *name, mode_t mode, mode_t forbidden,
                int *fd_out);
int fix_mode(int fd, const char *path, mode_t required, mode_t forbidden);
int fix_owner(int fd, const char *path, uid_t uid, gid_t gid);
int remove_owned_file(int dirfd, const char *path, const char *name, uid_t uid, gid_t gid);

// Program name used in messages (set by vellum_main).
extern const char *vellum_progname;

#endif
