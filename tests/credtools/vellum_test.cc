// vellum-create and vellum-destroy, run on their fixed paths under
// /var/adm inside a private mount namespace (a tmpfs over /var, private
// passwd, group, hosts and nsswitch files, a host name of its own), as root
// and as ordinary users with and without root rights.  Nothing outside the
// namespace changes.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "oracle.h"
#include "proc.h"
#include "vellum.h"

namespace {

// One binary serves for both programs: the tests execute this path and choose create or destroy
// through argv[0].
const std::string vellum = std::string(CREDTOOLS_BIN_DIR) + "/vellum-create";

// --- the name of the credential file, computed independently

std::string name64(const std::array<uint8_t, 16> &digest)
{
    // Values 62 and 63 are written '+' and '_', and no '=' padding is added.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_";
    std::string bits;
    for (uint8_t b : digest)
        for (int i = 7; i >= 0; i--)
            bits += (b >> i) & 1 ? '1' : '0';
    // A digest has 128 bits, two more than a multiple of six; four zeros bring it to 132, which
    // makes 22 characters.
    while (bits.size() % 6)
        bits += '0';
    std::string out;
    // Each group of six is read as a binary number: "111110" is 62 and gives '+'.
    for (size_t i = 0; i < bits.size(); i += 6)
        out += alphabet[std::stoi(bits.substr(i, 6), nullptr, 2)];
    return out;
}

// The login is cut to 10 characters before hashing, so "abcdefghijkl" on host1.example.test hashes
// "abcdefghij/cron/host1.example.test". Tests look for the resulting path in the tree, so a
// different rule in the program shows up as a missing file.
std::string credential_name(const std::string &login, const std::string &host)
{
    return name64(credtest::md5(login.substr(0, 10) + "/cron/" + host));
}

TEST(VellumName, EncodeName64)
{
    // The lengths cover all remainders modulo three. For "\xff" the bits 111111 11(0000) give 63
    // and 48, hence "_w". The zero byte needs an explicit length, since a string built from the
    // bare literal would end before it.
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {std::string("\x00", 1), "AA"},
        {"\xff", "_w"},
        {"\xfb\xef", "++8"}, // 111110 111110 1111(00)
        {"abc", "YWJj"},
        {"abcd", "YWJjZA"},
    };
    for (const Case &c : cases) {
        char out[32];
        EXPECT_EQ(encode_name64((const unsigned char *)c.bytes.data(), c.bytes.size(), out, sizeof out), 0u);
        EXPECT_EQ(std::string(out), c.text) << c.bytes.size() << " bytes";
    }
    // A digest gives 22 characters; a buffer without room for them and the
    // NUL is left alone and the needed size reported.
    std::array<uint8_t, 16> d = credtest::md5("x");
    // 23 bytes are just enough for 22 characters and the NUL; the 22-byte buffer further down is
    // one short, so the two calls sit on either side of the limit.
    char out[23];
    ASSERT_EQ(encode_name64(d.data(), 16, out, sizeof out), 0u);
    EXPECT_EQ(std::string(out), name64(d));
    char small[22] = "unchanged";
    EXPECT_EQ(encode_name64(d.data(), 16, small, sizeof small), 23u);
    EXPECT_STREQ(small, "unchanged");
}

TEST(VellumName, LowerCaseName)
{
    // The name is changed in place, so it has to be a writable array and not a pointer to a
    // literal.
    char s[] = "VeLLum-CREATE.Exe";
    lower_case_name(s);
    EXPECT_STREQ(s, "vellum-create.exe");
}

// --- runs in a private namespace

struct Node {
    // Directory, regular file, symbolic link, and other for whatever is left, such as a socket.
    char type; // d, f, l, o
    // The mode holds the permission bits with set-user-id, set-group-id and sticky, without the
    // file type.
    unsigned mode, uid, gid;
    std::string content; // file content or link target
};

struct Outcome {
    // Exit status of vellum, or 128 when it did not exit normally. 98 and 99 come from the child
    // that failed to execute it or to change ids, and -1 remains when there is no report.
    int status = -1;
    std::string err;
    std::map<std::string, Node> tree; // everything under /var
    // Set when the login uid could not be written; status and tree then keep their defaults.
    bool skipped = false;
};

// Real and effective ids are kept apart so that a set-user-id start can be imitated without
// installing such a file.
struct Who {
    uid_t ruid, euid;
    gid_t gid;
};

struct Host {
    std::string name = "host1.example.test";
    // With -1 the child keeps the login uid it inherited from the test program.
    int loginuid = -1; // set for the run when >= 0
};

// Records path and, for a directory, everything below it. lstat describes a link itself, and links
// are not descended into, so a link cannot lead the walk out of the tree or round in a loop.
void walk(const std::string &path, std::map<std::string, Node> &tree)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    Node n{'o', (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid, (unsigned)st.st_gid, ""};
    if (S_ISDIR(st.st_mode)) {
        n.type = 'd';
    } else if (S_ISREG(st.st_mode)) {
        n.type = 'f';
        n.content = credtest::read_file(path);
    } else if (S_ISLNK(st.st_mode)) {
        n.type = 'l';
        char buf[4096];
        // readlink adds no NUL, so the content is built from the returned length; a failure leaves
        // it empty.
        ssize_t len = readlink(path.c_str(), buf, sizeof buf);
        n.content.assign(buf, len > 0 ? (size_t)len : 0);
    }
    tree[path] = n;
    if (n.type == 'd') {
        if (DIR *d = opendir(path.c_str())) {
            // Descending into "." or ".." would make the recursion revisit the same directories.
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    walk(path + "/" + e->d_name, tree);
            closedir(d);
        }
    }
}

// The length in front lets the text hold spaces and newlines, as the error messages do: "ticket"
// becomes "6:ticket".
void put_string(std::string &out, const std::string &s)
{
    out += std::to_string(s.size()) + ":" + s;
}

// Reverses put_string. The number may follow blanks, but after the colon exactly n bytes are taken
// as they are.
std::string get_string(std::istream &in)
{
    size_t n = 0;
    char colon;
    in >> n;
    in.get(colon);
    std::string s(n, '\0');
    in.read(s.data(), (std::streamsize)n);
    return s;
}

// Fixture whose suite set-up prepares the private account and host files once. Every run then
// forks a child that builds a fresh namespace, starts vellum inside it and sends back a report
// through a pipe. As /var begins empty each time, runs in one test do not see each other's files;
// whatever a run needs there must come from its setup function.
class Vellum : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without root nothing is prepared and files stays null; SetUp skips the tests, and
        // deleting a null pointer in the tear-down does nothing.
        if (geteuid() != 0)
            return;
        files = new credtest::TempDir("credtools-vellum");
        // Users of the namespace only: their ids are free on this machine.
        uid_t next = 61000;
        // One number serves as both uid and gid, so it must be free as both. The step past the
        // returned id keeps the users distinct, because the lookups do not see the entries being
        // collected here.
        auto free_id = [&next] {
            while (getpwuid(next) != nullptr || getgrgid(next) != nullptr)
                next++;
            return next++;
        };
        // The private files start as copies, so root and the machine's other local accounts still
        // resolve.
        std::string passwd = credtest::read_file("/etc/passwd");
        std::string group = credtest::read_file("/etc/group");
        // The last two names agree in their first 10 characters, "abcdefghij", and therefore share
        // a credential name.
        for (const char *name : {"ctalice", "ctbob", "abcdefghijkl", "abcdefghijXY"}) {
            uid_t id = free_id();
            users[name] = id;
            passwd += std::string(name) + ":x:" + std::to_string(id) + ":" + std::to_string(id) +
                      "::/nonexistent:/bin/false\n";
            group += std::string(name) + ":x:" + std::to_string(id) + ":\n";
        }
        credtest::write_file(files->file("passwd"), passwd);
        credtest::write_file(files->file("group"), group);
        // Lookups are confined to the files, so no directory service or DNS can answer for a test
        // name.
        credtest::write_file(files->file("nsswitch.conf"),
                             "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
        // 70 letters and the 13 of ".example.test" make 83 characters. In a hosts line the first
        // name is the official one and the rest are aliases, so looking up "longhost" yields this
        // long name and "dotless" yields "dotless.example.test".
        std::string longname = std::string(70, 'l') + ".example.test";
        credtest::write_file(files->file("hosts"),
                             "127.0.0.1 localhost\n"
                             "127.0.1.7 dotless.example.test dotless\n"
                             "127.0.1.8 " + longname + " longhost\n");
    }
    static void TearDownTestSuite()
    {
        delete files;
        files = nullptr;
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace and other users";
    }

    // The three ids are real user, effective user and group.
    static Who root() { return {0, 0, 0}; }
    // An ordinary user running vellum with root rights, as when installed
    // set-user-id.
    static Who user(const std::string &name) { return {users[name], 0, users[name]}; }
    // Real and effective ids are both the user's, so vellum runs with no root rights at all.
    static Who plain(const std::string &name) { return {users[name], users[name], users[name]}; }

    static std::string path_for(const std::string &login, const std::string &host = Host().name)
    {
        return "/var/adm/krb5/" + credential_name(login, host);
    }

    // The namespace is entered in a forked child because unshare and sethostname act on the
    // calling process; the test program keeps its own mounts and host name. Here the child's
    // report is turned back into an Outcome.
    Outcome run(const std::string &argv0, Who who, const std::function<void()> &setup = {},
                const Host &host = Host())
    {
        int result[2];
        if (pipe(result) != 0)
            throw std::runtime_error("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(result[0]);
            // _exit leaves out destructors and exit handlers, which belong to the test program
            // whose memory the child copied.
            _exit(in_namespace(result[1], argv0, who, setup, host));
        }
        // While this end stayed open, the read loop below would never reach the end of the data.
        close(result[1]);
        std::string data;
        char buf[4096];
        ssize_t n;
        // The report is read to its end before waitpid; a child blocked on a full pipe could
        // otherwise never finish.
        while ((n = read(result[0], buf, sizeof buf)) > 0)
            data.append(buf, (size_t)n);
        close(result[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome o;
        // A non-zero exit means that the set-up or the report failed, not vellum, whose own status
        // travels inside the report. The data may then hold a message saying which step it was.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "namespace child failed: " << status << " " << data;
            return o;
        }
        std::istringstream in(data);
        std::string word;
        in >> word;
        if (word == "skip") {
            o.skipped = true;
            return o;
        }
        o.status = std::stoi(word);
        o.err = get_string(in);
        // A path is read as one word, so names under /var must not contain white space. File
        // contents may, since they carry their length.
        while (in >> word) {
            Node node;
            in >> node.type >> node.mode >> node.uid >> node.gid;
            node.content = get_string(in);
            o.tree[word] = node;
        }
        return o;
    }

    // Returns the exit code for the child: 0 when a report or "skip" has been written to out, 2
    // when a step failed. It must run in a process of its own, for its mounts and host name are
    // not undone.
    static int in_namespace(int out, const std::string &argv0, Who who,
                            const std::function<void()> &setup, const Host &host)
    {
        // The order matters. The new namespace first gets a copy of the mounts, which may still
        // pass changes back to the machine; making them private stops that before the tmpfs covers
        // /var. The host name changes only in the new UTS namespace.
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            sethostname(host.name.data(), host.name.size()) != 0) {
            dprintf(out, "namespace: %s", strerror(errno));
            return 2;
        }
        // Bind mounts put the prepared files over those in /etc for this namespace alone; the real
        // files are not written.
        for (const char *f : {"passwd", "group", "hosts", "nsswitch.conf"}) {
            std::string target = std::string("/etc/") + f;
            if (mount(files->file(f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                dprintf(out, "bind %s: %s", f, strerror(errno));
                return 2;
            }
        }
        // Written while the process is still root, and inherited by the vellum process forked
        // below. A kernel that does not offer or allow this gives "skip" rather than a failure.
        if (host.loginuid >= 0) {
            int fd = open("/proc/self/loginuid", O_WRONLY);
            if (fd < 0 || dprintf(fd, "%d", host.loginuid) < 0 || close(fd) != 0) {
                dprintf(out, "skip");
                return 0;
            }
        }
        // Runs as root after the tmpfs is in place, so what it makes under /var vanishes with the
        // namespace.
        if (setup)
            setup();

        int err[2];
        if (pipe(err) != 0)
            return 2;
        // A second fork lets this process stay root, so it can afterwards read the whole tree,
        // including what the chosen user may not.
        pid_t pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            // Groups go first, since a process that has given up root may no longer change them.
            // The saved uid is set to the effective one, so a plain user has no way back to root.
            if (setgroups(0, nullptr) || setresgid(who.gid, who.gid, who.gid) ||
                setresuid(who.ruid, who.euid, who.euid))
                _exit(99);
            // The file executed is fixed; argv0 is just the name the program sees, and need not
            // exist as a path.
            execl(vellum.c_str(), argv0.c_str(), (char *)nullptr);
            _exit(98);
        }
        close(err[1]);
        std::string message;
        char buf[1024];
        ssize_t n;
        // Standard error is emptied before waitpid, so a long message cannot block vellum on a
        // full pipe.
        while ((n = read(err[0], buf, sizeof buf)) > 0)
            message.append(buf, (size_t)n);
        int status = 0;
        waitpid(pid, &status, 0);

        std::map<std::string, Node> tree;
        // The tmpfs can be seen from inside this namespace but not from the test program, so the
        // tree is recorded here, after vellum has ended.
        walk("/var", tree);
        // The report starts with the status and the message, then has a line for each node. A
        // quiet success begins "0 0:" and goes on with "/var d 493 0 0 0:", where 493 is mode 0755
        // in decimal.
        std::string report = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128) + " ";
        put_string(report, message);
        for (const auto &[path, node] : tree) {
            report += "\n" + path + " " + node.type + " " + std::to_string(node.mode) + " " +
                      std::to_string(node.uid) + " " + std::to_string(node.gid) + " ";
            put_string(report, node.content);
        }
        if (write(out, report.data(), report.size()) != (ssize_t)report.size())
            return 2;
        return 0;
    }

    // The ASSERT leaves just this helper when the path is missing; the calling test goes on. The
    // mode is compared with its special bits, so 02711 and 0711 differ.
    static void expect_node(const Outcome &o, const std::string &path, char type, unsigned mode,
                            unsigned uid, unsigned gid)
    {
        auto it = o.tree.find(path);
        ASSERT_NE(it, o.tree.end()) << path << " missing";
        EXPECT_EQ(it->second.type, type) << path;
        EXPECT_EQ(it->second.mode, mode) << path << " mode " << std::oct << it->second.mode;
        EXPECT_EQ(it->second.uid, uid) << path;
        EXPECT_EQ(it->second.gid, gid) << path;
    }

    // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and null when not
    // running as root.
    static credtest::TempDir *files;
    static std::map<std::string, uid_t> users;
};

credtest::TempDir *Vellum::files = nullptr;
std::map<std::string, uid_t> Vellum::users;

// mkdir trims the mode by the umask and does not set the set-group-id bit from it, so 02711 needs
// the chmod.
void make_dir(const char *path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    mkdir(path, mode);
    chmod(path, mode);
    chown(path, uid, gid);
}

void make_file(const std::string &path, mode_t mode, uid_t uid, gid_t gid,
               const std::string &content = "")
{
    // The file is written by root first and given away afterwards, so the owner may be anyone.
    credtest::write_file(path, content, (int)mode);
    chown(path.c_str(), uid, gid);
}

// The tree a successful vellum-create leaves, its directories already
// there with their modes.
void standard_tree()
{
    make_dir("/var/adm", 0701);
    make_dir("/var/adm/krb5", 02711);
}

TEST_F(Vellum, CreateAsRootBuildsTheTree)
{
    // No setup is given, so vellum meets an empty /var and has to make both directories itself.
    Outcome o = run("vellum-create", root());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    expect_node(o, "/var/adm", 'd', 0701, 0, 0);
    expect_node(o, "/var/adm/krb5", 'd', 02711, 0, 0);
    expect_node(o, path_for("root"), 'f', 0600, 0, 0);
    EXPECT_EQ(o.tree.size(), 4u); // /var and the three
}

TEST_F(Vellum, CreateAndDestroyForAUserWithRootRights)
{
    uid_t alice = users["ctalice"];
    std::string mine = path_for("ctalice");
    Outcome o = run("vellum-create", user("ctalice"));
    EXPECT_EQ(o.status, 0) << o.err;
    expect_node(o, mine, 'f', 0600, alice, alice);

    // An existing file of the user's with a wider mode is narrowed.
    auto existing = [&] {
        // The setup runs in the forked child, which has its own copy of these variables; capturing
        // by reference is enough to read them.
        standard_tree();
        make_file(mine, 0644, alice, alice, "ticket");
    };
    o = run("vellum-create", user("ctalice"), existing);
    EXPECT_EQ(o.status, 0) << o.err;
    expect_node(o, mine, 'f', 0600, alice, alice);
    // The old content shows that the file was kept and its mode changed, not truncated or made
    // anew.
    EXPECT_EQ(o.tree[mine].content, "ticket");

    o = run("vellum-destroy", user("ctalice"), existing);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.tree.count(mine), 0u);

    // Nothing to destroy: 255 without a word.
    o = run("vellum-destroy", user("ctalice"), standard_tree);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "");
}

TEST_F(Vellum, NameFollowsLoginAndHost)
{
    std::string host2 = "host2.example.test";
    struct Case {
        std::string login;
        Host host;
        std::string expected_host;
    } cases[] = {
        {"ctalice", Host(), "host1.example.test"},
        {"ctalice", Host{host2}, host2},
        {"ctbob", Host(), "host1.example.test"},
        // A name without a dot is replaced by the official name.
        {"ctalice", Host{"dotless"}, "dotless.example.test"},
        {"abcdefghijkl", Host(), "host1.example.test"},
    };
    // Keyed by login and host. A path is first looked for in the tree the program left, so the
    // comparisons after the loop concern names it really used.
    std::map<std::string, std::string> seen;
    for (const Case &c : cases) {
        Outcome o = run("vellum-create", user(c.login), {}, c.host);
        EXPECT_EQ(o.status, 0) << o.err;
        std::string path = path_for(c.login, c.expected_host);
        EXPECT_EQ(o.tree.count(path), 1u) << c.login << " on " << c.host.name;
        seen[c.login + "@" + c.host.name] = path;
    }
    EXPECT_NE(seen["ctalice@host1.example.test"], seen["ctalice@" + host2]);
    EXPECT_NE(seen["ctalice@host1.example.test"], seen["ctbob@host1.example.test"]);
    // Only the first 10 characters of a login count.
    EXPECT_EQ(path_for("abcdefghijkl"), path_for("abcdefghijXY"));

    // An official name too long for the name is refused.
    Outcome o = run("vellum-create", user("ctalice"), {}, Host{"longhost"});
    // "longhost" resolves, but to the 83-character official name. "unknownhost" below is in no
    // hosts line, so its lookup fails, which gives the other message.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vellum-create: Local hostname is too long.\n");
    o = run("vellum-create", user("ctalice"), {}, Host{"unknownhost"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vellum-create: Can't resolve local hostname.\n");
}

TEST_F(Vellum, ModesAreRepaired)
{
    Outcome o = run("vellum-create", root(), [] {
        make_dir("/var/adm", 0777);
        make_dir("/var/adm/krb5", 0777);
    });
    EXPECT_EQ(o.status, 0) << o.err;
    // 0777 loses just the write bit for others. For krb5, 0777 with 02711 added is 02777, and
    // without 0022 it is 02755.
    expect_node(o, "/var/adm", 'd', 0775, 0, 0);
    // The bits of 02711 added, 0022 taken away.
    expect_node(o, "/var/adm/krb5", 'd', 02755, 0, 0);
}

TEST_F(Vellum, ThingsInTheWayAreRefusedAndLeftAlone)
{
    std::string mine = path_for("ctalice");
    uid_t bob = users["ctbob"];
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::string err;
        // For a link this is mostly the target, not the link: a program that followed it would
        // change the target.
        std::string untouched; // path that must keep its state
    } cases[] = {
        {"file for /var/adm", [] { make_file("/var/adm", 0644, 0, 0, "x"); },
         "There is a file in the way of /var/adm", "/var/adm"},
        {"link for /var/adm",
         [] {
             // The wide mode is deliberate bait: a mode repair made through the link would turn
             // 0777 into something else. The link text is relative and leads to /var/elsewhere.
             make_dir("/var/elsewhere", 0777);
             symlink("elsewhere", "/var/adm");
         },
         "There is a symbolic link in the way of /var/adm", "/var/elsewhere"},
        {"link for /var/adm/krb5",
         [] {
             make_dir("/var/adm", 0701);
             make_dir("/var/target", 0777, 0, 0);
             symlink("/var/target", "/var/adm/krb5");
         },
         "There is a symbolic link in the way of /var/adm/krb5", "/var/target"},
        {"directory for the file",
         [mine] {
             standard_tree();
             make_dir(mine.c_str(), 0755);
         },
         "There is a directory in the way of " + mine, mine},
        {"link for the file",
         [mine] {
             standard_tree();
             // A root-owned file that vellum could change with its root rights, so only its
             // refusal to follow the link protects it.
             make_file("/var/secret", 0640, 0, 0, "root's");
             symlink("/var/secret", mine.c_str());
         },
         "There is a symbolic link in the way of " + mine, "/var/secret"},
        {"/var/adm/krb5 of another user",
         [bob] {
             make_dir("/var/adm", 0701);
             make_dir("/var/adm/krb5", 02711, bob, bob);
         },
         "Unwilling to change ownership of file /var/adm/krb5", "/var/adm/krb5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The user starts with root rights, so these refusals come from the program's own checks
        // and not from file permissions.
        Outcome o = run("vellum-create", user("ctalice"), c.setup);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "vellum-create: " + c.err + "\n");
        // Whatever the link or entry pointed at keeps its mode and owner.
        auto it = o.tree.find(c.untouched);
        // Ends the whole test, since the checks below read through the iterator.
        ASSERT_NE(it, o.tree.end());
        if (c.untouched == "/var/secret") {
            expect_node(o, "/var/secret", 'f', 0640, 0, 0);
            EXPECT_EQ(o.tree[mine].type, 'l');
            EXPECT_EQ(it->second.content, "root's");
        } else if (c.untouched == "/var/elsewhere" || c.untouched == "/var/target") {
            expect_node(o, c.untouched, 'd', 0777, 0, 0);
            // Nothing may have been created inside the directory the link leads to either.
            EXPECT_EQ(o.tree.count(c.untouched + "/krb5"), 0u);
        } else if (c.untouched == "/var/adm/krb5") {
            expect_node(o, "/var/adm/krb5", 'd', 02711, bob, bob);
        } else if (c.untouched == "/var/adm") {
            expect_node(o, "/var/adm", 'f', 0644, 0, 0);
        }
    }
}

TEST_F(Vellum, DestroyRefusesOthersFiles)
{
    uid_t bob = users["ctbob"];
    std::string mine = path_for("ctalice");
    auto bobs = [&] {
        standard_tree();
        make_file(mine, 0600, bob, bob, "bob's");
    };
    // With root rights the removal itself would succeed, so the refusal rests on who owns the
    // file.
    Outcome o = run("vellum-destroy", user("ctalice"), bobs);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vellum-destroy: Unwilling to remove file " + mine + "\n");
    expect_node(o, mine, 'f', 0600, bob, bob);

    o = run("vellum-destroy", user("ctalice"), [&] {
        standard_tree();
        make_dir(mine.c_str(), 0700);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vellum-destroy: Cannot remove directory " + mine + "\n");

    // The 10-character cut: the second of two such users meets the first's
    // file and is refused.
    uid_t first = users["abcdefghijkl"];
    std::string shared = path_for("abcdefghijkl");
    // Both logins hash as "abcdefghij", so the second user is led to the path where the first
    // user's file already lies.
    o = run("vellum-create", user("abcdefghijXY"), [&] {
        standard_tree();
        make_file(shared, 0600, first, first);
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vellum-create: Unwilling to change ownership of file " + shared + "\n");
    expect_node(o, shared, 'f', 0600, first, first);
}

TEST_F(Vellum, ProgramNameAndPlainUsers)
{
    // Any other name does nothing, silently.
    Outcome o = run("vellum", root());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.tree.count("/var/adm"), 0u);
    // The name is taken after its last slash, lower-cased.
    o = run("/opt/bin/VELLUM-CREATE.EXE", root());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.tree.count(path_for("root")), 1u);

    // Without root rights the directories cannot be made.
    o = run("vellum-create", plain("ctalice"));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "vellum-create: Unable to create directory /var/adm\n");
    // Now the directories exist, but 02711 lets others pass through and not write, so the failure
    // moves on to the file, with status 1 in place of 255.
    o = run("vellum-create", plain("ctalice"), standard_tree);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vellum-create: Unable to create file " + path_for("ctalice") + "\n");
}

TEST_F(Vellum, LoginOfAnotherUserNeverNamesTheFile)
{
    // After su from a root login, the login name is root's while the real
    // user is alice: the file must be alice's own, root's left alone.
    uid_t alice = users["ctalice"];
    std::string roots = path_for("root"), mine = path_for("ctalice");
    auto root_has_one = [&] {
        standard_tree();
        make_file(roots, 0600, 0, 0, "root's ticket");
    };
    Host su_from_root;
    // Login uid 0 with alice as the real user makes the two disagree. The ticket prepared for root
    // would be touched if the login name alone chose the path.
    su_from_root.loginuid = 0;
    Outcome o = run("vellum-create", user("ctalice"), root_has_one, su_from_root);
    if (o.skipped)
        GTEST_SKIP() << "the login uid cannot be set here";
    EXPECT_EQ(o.status, 0) << o.err;
    expect_node(o, roots, 'f', 0600, 0, 0);
    EXPECT_EQ(o.tree[roots].content, "root's ticket");
    expect_node(o, mine, 'f', 0600, alice, alice);

    // The setup makes just root's file, so a destroy that found anything to remove would have
    // found the wrong one.
    o = run("vellum-destroy", user("ctalice"), root_has_one, su_from_root);
    EXPECT_EQ(o.status, 255); // alice has no file; root's stays
    expect_node(o, roots, 'f', 0600, 0, 0);

    // A login that is the user's own is used as it is.
    Host own;
    // Here login uid and real uid agree, and the file must again be found under alice's name.
    own.loginuid = (int)alice;
    o = run("vellum-create", user("ctalice"), {}, own);
    EXPECT_EQ(o.status, 0) << o.err;
    expect_node(o, mine, 'f', 0600, alice, alice);
}

} // namespace
