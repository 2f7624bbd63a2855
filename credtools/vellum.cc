// vellum-create / vellum-destroy: the per-user, per-host file that holds a
// Kerberos 5 credential for cron jobs, under /var/adm/krb5.
//
// The program runs with root rights on behalf of the real user, so every
// object is opened without following a final symbolic link and then changed
// through its descriptor: a link or a swapped entry is never acted on.
#include "vellum.h"

#include "krb5_c.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char *vellum_progname = "vellum";

static const char name64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_";
// The array's size includes the closing NUL, hence 65; a 6-bit value (0 to 63) can then index
// letters only.
static_assert(sizeof(name64_alphabet) == 65, "64 letters");

enum vellum_mode { VELLUM_NONE, VELLUM_CREATE, VELLUM_DESTROY };

// Works in place. The cast keeps a negative char out of tolower, which is defined only for EOF and
// unsigned char values.
void lower_case_name(char *string)
{
    for (; *string; string++)
        *string = (char)tolower((unsigned char)*string);
}

// Base64 without padding, and with no '/' in its alphabet, so the result can serve as one path
// component. For 16 bytes, five full groups give 20 letters and the last byte 2 more: 22, so
// out_size must be at least 23. When it is smaller, out is left untouched and the size including
// the NUL is returned.
size_t encode_name64(const unsigned char *bytes, size_t length, char *out, size_t out_size)
{
    size_t needed = (length / 3) * 4 + (length % 3 ? length % 3 + 1 : 0);
    if (needed + 1 > out_size)
        return needed + 1;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        size_t group = length - i < 3 ? length - i : 3;
        // The group sits at the top of a 24-bit value, missing bytes counting as zero. The single
        // byte 0x4D gives v = 0x4D0000, whose two fields are 19 and 16, that is "TQ".
        unsigned long v = (unsigned long)bytes[i] << 16;
        if (group > 1)
            v |= (unsigned long)bytes[i + 1] << 8;
        if (group > 2)
            v |= bytes[i + 2];
        // A group of n bytes gives n + 1 letters, highest field first.
        for (size_t k = 0; k <= group; k++)
            out[o++] = name64_alphabet[(v >> (18 - 6 * k)) & 0x3f];
    }
    out[o] = '\0';
    return 0;
}

// Login name of the caller.  The name getlogin reports is taken only when it
// is the real user's own: after su from another login it names someone else,
// whose file must not be handed to the caller.
static int caller_login(char *login, size_t login_size)
{
    const char *name = getlogin();
    if (name != NULL && *name != '\0') {
        struct passwd *pw = getpwnam(name);
        if (pw == NULL || pw->pw_uid != getuid())
            name = NULL;
    } else {
        name = NULL;
    }
    if (name == NULL) {
        struct passwd *pw = getpwuid(getuid());
        if (pw == NULL || pw->pw_name == NULL || *pw->pw_name == '\0') {
            fprintf(stderr, "%s: Can't find username!\n", vellum_progname);
            return 1;
        }
        name = pw->pw_name;
    }
    // The precision cuts the login to 10 characters, which the size of the work string in
    // credential_file_name relies on.
    snprintf(login, login_size, "%.*s", VELLUM_LOGIN_CHARS, name);
    return 0;
}

// A name that already has a dot is used as gethostname gave it; a short one is replaced by the
// resolver's official name. The result goes into the digest, so the same host must yield the same
// spelling each time for its file to be found again.
static int local_host_name(char *host, size_t host_size)
{
    char buf[VELLUM_HOST_CHARS + 1];
    memset(buf, 0, sizeof buf);
    if (gethostname(buf, 64) != 0) {
        fputs(vellum_progname, stderr);
        perror(": gethostname");
        return 1;
    }
    // gethostname need not terminate a name it had to cut; index 64 lies just past the 64 bytes it
    // was given.
    buf[64] = '\0';
    if (strchr(buf, '.') == NULL) {
        struct hostent *hp = gethostbyname(buf);
        if (hp == NULL || hp->h_name == NULL) {
            fprintf(stderr, "%s: Can't resolve local hostname.\n", vellum_progname);
            return 1;
        }
        // A longer name is refused rather than cut, as the copy into buf would otherwise digest a
        // shortened name.
        if (strlen(hp->h_name) > VELLUM_HOST_CHARS) {
            fprintf(stderr, "%s: Local hostname is too long.\n", vellum_progname);
            return 1;
        }
        snprintf(buf, sizeof buf, "%s", hp->h_name);
    }
    snprintf(host, host_size, "%s", buf);
    return 0;
}

// RSA-MD5 of the work string (without its NUL), through the library's
// unkeyed checksum.
static int work_digest(const char *work, unsigned char *digest, size_t digest_size)
{
    krb5_context context;
    // A secure context: the program runs with root rights, so the caller's
    // environment must not steer the library (configuration, trace files).
    krb5_error_code code = krb5_init_secure_context(&context);
    if (code) {
        com_err(vellum_progname, code, "while initializing krb5");
        return 1;
    }
    size_t length = 0;
    code = krb5_c_checksum_length(context, CKSUMTYPE_RSA_MD5, &length);
    if (code) {
        com_err(vellum_progname, code, "while computing checksum");
        krb5_free_context(context);
        return 1;
    }
    krb5_data data;
    data.magic = KV5M_DATA;
    data.length = (unsigned int)strlen(work);
    data.data = (char *)work;
    krb5_checksum cksum;
    // Zeroed first, because the contents are freed below even when the checksum call fails and has
    // filled in nothing.
    memset(&cksum, 0, sizeof cksum);
    code = krb5_c_make_checksum(context, CKSUMTYPE_RSA_MD5, NULL, 0, &data, &cksum);
    // The copy below reads digest_size bytes, so both the announced and the delivered length must
    // equal it.
    if (code == 0 && (cksum.length != length || length != digest_size))
        code = KRB5_BAD_MSIZE;
    if (code) {
        com_err(vellum_progname, code, "while computing checksum");
    } else {
        memcpy(digest, cksum.contents, digest_size);
    }
    krb5_free_checksum_contents(context, &cksum);
    krb5_free_context(context);
    return code ? 1 : 0;
}

// Digests "login/cron/host" and encodes the 16 bytes as the file name. Creating and destroying
// both come through here, so they reach the same file as long as login and host name stay the
// same. Returns 0, or 1 after a message.
int credential_file_name(char *work, size_t work_size, char *out, size_t out_size)
{
    // The longest work string is 10 login characters, 6 for "/cron/" and 65 of host name: 81, and
    // the NUL makes 82.
    if (work_size <= 81) {
        errno = ENOSPC;
        fputs(vellum_progname, stderr);
        perror(": prnbuf size is too small");
        return 1;
    }
    char login[VELLUM_LOGIN_CHARS + 1];
    if (caller_login(login, sizeof login))
        return 1;
    char host[VELLUM_HOST_CHARS + 1];
    if (local_host_name(host, sizeof host))
        return 1;
    snprintf(work, work_size, "%s/cron/%s", login, host);

    unsigned char digest[16];
    if (work_digest(work, digest, sizeof digest))
        return 1;
    if (encode_name64(digest, sizeof digest, out, out_size) != 0) {
        errno = ENOSPC;
        fputs(vellum_progname, stderr);
        perror(": Absurd error condition!");
        return 1;
    }
    return 0;
}

static const char *kind_of(mode_t mode)
{
    return S_ISDIR(mode) ? "directory" : "file";
}

// Descriptors of directories are O_PATH ones, which fchmod refuses; the
// descriptor's own /proc entry reaches the same inode without a path walk
// that a link could divert.
static int fd_chmod(int fd, mode_t mode)
{
    if (fchmod(fd, mode) == 0)
        return 0;
    // EBADF is the answer for an O_PATH descriptor; a different error is fchmod's real verdict and
    // goes back to the caller.
    if (errno != EBADF)
        return -1;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return chmod(proc, mode);
}

// Adds the required bits, clears the forbidden ones and leaves the rest alone. With required 0701
// and forbidden 0002, mode 0755 is accepted as it is, while 0777 becomes 0775. The two masks must
// not overlap, or the check could never succeed.
int fix_mode(int fd, const char *path, mode_t required, mode_t forbidden)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "%s: Unable to check permissions on %s\n", vellum_progname, path);
        return 1;
    }
    mode_t bits = st.st_mode & 07777;
    if ((bits & forbidden) == 0 && (bits & required) == required)
        return 0;
    // The mode is read back after the change, so success means that the object really carries it.
    if (fd_chmod(fd, (bits | required) & ~forbidden) != 0 || fstat(fd, &st) != 0 ||
        (st.st_mode & forbidden) != 0 || (st.st_mode & required) != required) {
        fprintf(stderr, "%s: Unable to set permissions on %s %s\n", vellum_progname,
                kind_of(st.st_mode), path);
        return 1;
    }
    return 0;
}

// Gives away only what the effective user owns. Running as root for user 1000, a root-owned file
// is handed over, one that already has the wanted owner and group passes, and one of user 1001 is
// refused.
int fix_owner(int fd, const char *path, uid_t uid, gid_t gid)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "%s: Unable to check ownership on %s\n", vellum_progname, path);
        return 1;
    }
    if (st.st_uid == uid && st.st_gid == gid)
        return 0;
    if (st.st_uid != geteuid()) {
        fprintf(stderr, "%s: Unwilling to change ownership of file %s\n", vellum_progname, path);
        return 1;
    }
    // The empty path with AT_EMPTY_PATH names the descriptor's own object, and unlike fchown it
    // accepts an O_PATH descriptor.
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0 || fstat(fd, &st) != 0 ||
        st.st_uid != uid || st.st_gid != gid) {
        fprintf(stderr, "%s: Unable to change ownership of file %s\n", vellum_progname, path);
        return 1;
    }
    return 0;
}

// On 0 the caller owns *fd_out and must close it; otherwise it stays -1. A result of 1 has been
// explained in a message, whereas -1 mostly comes without one.
int ensure_directory(const char *path, mode_t mode, mode_t forbidden, int *fd_out)
{
    *fd_out = -1;
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            return -1;
        if (mkdir(path, mode) != 0) {
            fprintf(stderr, "%s: Unable to create directory %s\n", vellum_progname, path);
            return -1;
        }
        // mkdir returns no descriptor, so the entry is opened and then checked like one that was
        // there before.
        fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link has to be
    // recognised here by its type.
    if (S_ISLNK(st.st_mode)) {
        fprintf(stderr, "%s: There is a symbolic link in the way of %s\n", vellum_progname, path);
        close(fd);
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: There is a file in the way of %s\n", vellum_progname, path);
        close(fd);
        return 1;
    }
    // Needed for a new directory too, since the umask may have taken bits from the mode given to
    // mkdir.
    int rc = fix_mode(fd, path, mode, forbidden);
    if (rc) {
        close(fd);
        return rc;
    }
    *fd_out = fd;
    return 0;
}

// Finds or creates the file relative to the held directory, so the directory's path is not walked
// again. An existing file keeps its contents; a new one is left empty. As with ensure_directory,
// the caller closes *fd_out after a 0.
int ensure_file(int dirfd, const char *path, const char *name, mode_t mode, mode_t forbidden,
                int *fd_out)
{
    *fd_out = -1;
    // An O_PATH open does not open the object for reading or writing, so a FIFO or device can be
    // examined below without blocking or being set off.
    int fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            return -1;
        // Created with its final mode, so it is never readable by others.
        fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            fprintf(stderr, "%s: Unable to create file %s\n", vellum_progname, path);
            return 1;
        }
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    const char *in_the_way = NULL;
    if (S_ISDIR(st.st_mode))
        in_the_way = "a directory";
    else if (S_ISLNK(st.st_mode))
        in_the_way = "a symbolic link";
    else if (!S_ISREG(st.st_mode))
        in_the_way = "a special file";
    if (in_the_way) {
        fprintf(stderr, "%s: There is %s in the way of %s\n", vellum_progname, in_the_way, path);
        close(fd);
        return 1;
    }
    int rc = fix_mode(fd, path, mode, forbidden);
    if (rc) {
        close(fd);
        return rc;
    }
    *fd_out = fd;
    return 0;
}

// A missing entry gives -1 without a message. The entry must belong to the given user or to the
// effective user; a symbolic link is judged and removed as itself, its target untouched.
int remove_owned_file(int dirfd, const char *path, const char *name, uid_t uid, gid_t gid)
{
    (void)gid;
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: Cannot remove directory %s\n", vellum_progname, path);
        return 1;
    }
    if (st.st_uid != uid && st.st_uid != geteuid()) {
        fprintf(stderr, "%s: Unwilling to remove file %s\n", vellum_progname, path);
        return 1;
    }
    if (unlinkat(dirfd, name, 0) != 0) {
        fprintf(stderr, "%s: Unable to remove file %s\n", vellum_progname, path);
        return 1;
    }
    return 0;
}

// Each step runs only if the ones before it returned 0, and the first other result becomes the
// program's.
static int run_steps(enum vellum_mode mode)
{
    char work[VELLUM_WORK_SIZE];
    char name[64];
    int rc = credential_file_name(work, sizeof work, name, sizeof name);
    if (rc)
        return rc;
    char path[VELLUM_PATH_SIZE];
    snprintf(path, sizeof path, "%s/%s", VELLUM_DIR_KRB5, name);

    int admfd = -1, krbfd = -1, filefd = -1;
    rc = ensure_directory(VELLUM_DIR_ADM, 0701, 0002, &admfd);
    if (rc == 0)
        rc = ensure_directory(VELLUM_DIR_KRB5, 02711, 0022, &krbfd);
    // With root as owner and no write bit for group or others, only root can change the entries,
    // which is settled before the credential file is touched.
    if (rc == 0)
        rc = fix_owner(krbfd, VELLUM_DIR_KRB5, 0, 0);
    if (rc == 0) {
        if (mode == VELLUM_CREATE) {
            rc = ensure_file(krbfd, path, name, 0600, 0077, &filefd);
            // The file is created under the effective user; handing it over comes last, once its
            // type and mode are settled.
            if (rc == 0)
                rc = fix_owner(filefd, path, getuid(), getgid());
        } else {
            rc = remove_owned_file(krbfd, path, name, getuid(), getgid());
        }
    }
    // The descriptors start at -1, so after an early failure only those actually opened are
    // closed.
    if (filefd >= 0)
        close(filefd);
    if (krbfd >= 0)
        close(krbfd);
    if (admfd >= 0)
        close(admfd);
    return rc;
}

// The name the program is called by selects the action: "/usr/bin/Vellum-Create" is cut and
// lowered to "vellum-create". An unknown name, or one over 31 characters, returns 1 without a
// message.
int vellum_main(int argc, char **argv)
{
    (void)argc;
    if (argv == NULL || argv[0] == NULL)
        return 1;
    const char *base = strrchr(argv[0], '/');
    base = base ? base + 1 : argv[0];
    // Static, because vellum_progname keeps pointing at it.
    static char progname[32];
    if (strlen(base) >= sizeof progname)
        return 1;
    strcpy(progname, base);
    lower_case_name(progname);

    enum vellum_mode mode = VELLUM_NONE;
    if (strcmp(progname, "vellum-create") == 0 || strcmp(progname, "vellum-create.exe") == 0)
        mode = VELLUM_CREATE;
    else if (strcmp(progname, "vellum-destroy") == 0 || strcmp(progname, "vellum-destroy.exe") == 0)
        mode = VELLUM_DESTROY;
    if (mode == VELLUM_NONE)
        return 1;
    vellum_progname = progname;

    int rc = run_steps(mode);
    // Spells out the exit status that -1 would become, since only the low 8 bits reach the parent.
    return rc == -1 ? 255 : rc;
}
