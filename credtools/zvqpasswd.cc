// zvqpasswd: asks for a password twice and stores it, DES-encrypted under
// the remote-desktop servers' key, in the 8-byte file they read.
#include "zvqpasswd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "des.h"
#include "zvqpasswd_config.h"

const uint8_t password_file_key[8] = {ZVQPASSWD_PASSWORD_FILE_KEY_BYTES};

static void wipe(char *s, size_t n)
{
    if (s != NULL)
        explicit_bzero(s, n);
}

static bool controlling_terminal(void)
{
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

static bool have_terminal(void)
{
    return controlling_terminal() || isatty(0) != 0;
}

// Without a controlling terminal getpass wrote its prompt to standard error:
// end that line, so that a message after it starts on a line of its own.
static char *no_answer(void)
{
    if (!controlling_terminal())
        fputc('\n', stderr);
    return NULL;
}

// getpass answers in a buffer of its own: take at most 8 characters out of
// it and clear it at once.  Without a terminal it reads standard input and
// answers an empty string at its end: that is no answer.
static char *take_password(const char *prompt, char out[ZVQ_PASSWORD_CHARS + 1], size_t *length)
{
    char *answer = getpass(prompt);
    if (answer == NULL)
        return no_answer();
    if (*answer == '\0' && !have_terminal())
        return no_answer();
    size_t n = strlen(answer);
    *length = n;
    memset(out, 0, ZVQ_PASSWORD_CHARS + 1);
    memcpy(out, answer, n < ZVQ_PASSWORD_CHARS ? n : ZVQ_PASSWORD_CHARS);
    wipe(answer, n);
    return out;
}

[[noreturn]] void zvqpasswd_usage(const char *argv0)
{
    fprintf(stderr, "Usage: %s [file]\n", argv0);
    exit(1);
}

int write_password_file(const char *password, const char *path)
{
    // Created with its final mode; an existing file is brought to it before
    // anything is written, and a failure leaves it as it was.
    bool created = true;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd < 0)
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0) {
        close(fd);
        if (created)
            unlink(path);
        return 1;
    }

    uint8_t block[8];
    memset(block, 0, sizeof block);
    size_t n = strlen(password);
    memcpy(block, password, n < sizeof block ? n : sizeof block);
    des_schedule_key(password_file_key, DES_ENCRYPT);
    des_crypt_block(block, block);

    bool ok = pwrite(fd, block, sizeof block, 0) == (ssize_t)sizeof block &&
              ftruncate(fd, sizeof block) == 0;
    explicit_bzero(block, sizeof block);
    if (close(fd) != 0)
        ok = false;
    if (!ok && created)
        unlink(path);
    return ok ? 0 : 1;
}

int zvqpasswd_main(int argc, char **argv)
{
    char path[ZVQ_PATH_SIZE];
    if (argc == 1) {
        const char *home = getenv("HOME");
        if (home == NULL) {
            fputs("Error: no HOME environment variable\n", stderr);
            return 1;
        }
        if ((size_t)snprintf(path, sizeof path, "%s/.zvq/passwd", home) >= sizeof path) {
            fputs("Error: HOME is too long for the password file path\n", stderr);
            return 1;
        }
    } else if (argc == 2) {
        if (strlen(argv[1]) >= sizeof path) {
            fprintf(stderr, "Error: password file path is longer than %d characters\n",
                    (int)sizeof path - 1);
            return 1;
        }
        strcpy(path, argv[1]);
    } else {
        zvqpasswd_usage(argv[0]);
    }

    char first[ZVQ_PASSWORD_CHARS + 1], second[ZVQ_PASSWORD_CHARS + 1];
    for (;;) {
        size_t length = 0;
        if (take_password("Password: ", first, &length) == NULL) {
            fputs("Can't get password: not a tty?\n", stderr);
            return 1;
        }
        if (length < ZVQ_PASSWORD_MIN) {
            wipe(first, sizeof first);
            fputs("Password too short\n", stderr);
            return 1;
        }
        if (take_password("Verify:   ", second, &length) == NULL) {
            wipe(first, sizeof first);
            fputs("Can't get password: not a tty?\n", stderr);
            return 1;
        }
        if (strcmp(first, second) == 0)
            break;
        wipe(first, sizeof first);
        wipe(second, sizeof second);
        fputs("They don't match. Try again.\n\n", stderr);
    }

    int rc = write_password_file(first, path);
    wipe(first, sizeof first);
    wipe(second, sizeof second);
    if (rc) {
        fprintf(stderr, "Cannot write password file %s\n", path);
        return 1;
    }
    return 0;
}
