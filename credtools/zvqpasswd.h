// zvqpasswd: the remote-desktop server's password file.
#ifndef CREDTOOLS_ZVQPASSWD_H
#define CREDTOOLS_ZVQPASSWD_H

#include <stdint.h>

#define ZVQ_PATH_SIZE 268
#define ZVQ_PASSWORD_CHARS 8
#define ZVQ_PASSWORD_MIN 6

// The key the remote-desktop servers read the file with (a build setting).
extern const uint8_t password_file_key[8];

int zvqpasswd_main(int argc, char **argv);
[[noreturn]] void zvqpasswd_usage(const char *argv0);
int write_password_file(const char *password, const char *path);

#endif
