/* The console client's dialogues with console servers: the program itself
 * (its source taken in whole) runs against a server of the harness on
 * loopback that plays the input (fuzz_server.h, with urgent escapes).  The
 * first byte picks the command line (an attach in each mode, the queries,
 * the controls); then come the scripts of the connections the client makes,
 * in order: each a 16-bit length and its bytes.  Every host name the client looks up
 * and every port it connects to lead to that server.
 *
 * Only what must not happen inside a fuzzer is taken over: exit (it ends
 * the run), host and service look-ups and connects (to the harness's
 * server), the password prompt, the stop signal to itself and the pauses
 * of the urgent-data wait. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
sigjmp_buf ended;
int serverPort;
std::vector<int> clientFds;

[[noreturn]] void fuzz_exit(int)
{
    siglongjmp(ended, 1);
}
int fuzz_socket(int domain, int type, int protocol)
{
    int fd = socket(domain, type, protocol);
    if (fd >= 0)
        clientFds.push_back(fd);
    return fd;
}
int fuzz_connect(int fd, const struct sockaddr *, socklen_t)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)serverPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, (struct sockaddr *)&sa, sizeof sa);
}
struct hostent *fuzz_gethostbyname(const char *name)
{
    static struct in_addr loopback;
    static char *addrs[2];
    static char hname[1100];
    static struct hostent h;
    /* a name with a '!' is one the resolver does not know */
    if (name == NULL || name[0] == '\0' || strchr(name, '!') != NULL)
        return NULL;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    addrs[0] = (char *)&loopback;
    addrs[1] = NULL;
    snprintf(hname, sizeof hname, "%s", name);
    h.h_name = hname;
    h.h_aliases = addrs + 1;
    h.h_addrtype = AF_INET;
    h.h_length = 4;
    h.h_addr_list = addrs;
    return &h;
}
struct servent *fuzz_getservbyname(const char *name, const char *proto)
{
    static char sname[32], sproto[8];
    static char *aliases[1];
    static struct servent s;
    snprintf(sname, sizeof sname, "%s", name);
    snprintf(sproto, sizeof sproto, "%s", proto);
    s.s_name = sname;
    s.s_aliases = aliases;
    s.s_port = (int)htons((uint16_t)serverPort);
    s.s_proto = sproto;
    return &s;
}
char *fuzz_getpass(const char *)
{
    static char pass[16];
    strcpy(pass, "secret");
    return pass;
}
int fuzz_kill(pid_t, int)
{
    return 0;
}
unsigned int fuzz_sleep(unsigned int)
{
    return 0;
}
int fuzz_select(int n, fd_set *r, fd_set *w, fd_set *x, struct timeval *)
{
    struct timeval now = {0, 0};
    return select(n, r, w, x, &now);
}
}  // namespace

#define main console_main
#define exit(c) fuzz_exit(c)
#define socket fuzz_socket
#define connect fuzz_connect
#define gethostbyname fuzz_gethostbyname
#define getservbyname fuzz_getservbyname
#define getpass fuzz_getpass
#define kill fuzz_kill
#define sleep fuzz_sleep
#define select fuzz_select
#include "console/console.cpp"
#undef main
#undef exit
#undef socket
#undef connect
#undef gethostbyname
#undef getservbyname
#undef getpass
#undef kill
#undef sleep
#undef select

#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/fuzz_server.h"

namespace {

/* the program's globals as they stand at its start */
void resetProgram()
{
    progname = "console";
    chAttn = chEsc = -1;
    pcInMaster = CONSOLE_MASTER;
    pcTo = "*";
    pcCmd = nullptr;
    fRaw = fVerbose = fReplay = fLocal = u_gave_q = 0;
    memset(acMe, 0, sizeof acMe);
    memset(acMyName, 0, sizeof acMyName);
    memset(acThisHost, 0, sizeof acThisHost);
    strcpy(acLocalhost, "localhost");
    memset(&local_port, 0, sizeof local_port);
    strcpy(acService, "ravelin");
    pSE = nullptr;
    iServicePort = 0;
    memset(acServiceName, 0, sizeof acServiceName);
    memset(acMesg, 0, sizeof acMesg);
    memset(acPorts, 0, sizeof acPorts);
    memset(acPass, 0, sizeof acPass);
    memset(&o_tios, 0, sizeof o_tios);
    SawUrg = 0;
    memset(sbiOnly, 0, sizeof sbiOnly);
    fGaveEsc = 0;
    fIsRaw = 0;
    iForwards = 0;
}

const std::vector<std::vector<std::string>> commandLines = {
    {"-a", "host1"}, {"-A", "host1"}, {"-f", "host1"}, {"-F", "host1"}, {"-s", "host1"},
    {"-S", "host1"}, {"-r", "-v", "-a", "host1"}, {"-e", "^Xd", "-v", "-a", "host1"},
    {"-d"}, {"-D"}, {"-p"}, {"-q"}, {"-Q"}, {"-u"}, {"-U"}, {"-w"}, {"-W"}, {"-x"}, {"-X"},
    {"-v", "-M", "master.example", "-w"}, {"-a", "host.example.org"},
};

/* each connection gets the next script, in the order made */
std::mutex scriptLock;
std::vector<std::string> scripts;
size_t nextScript;

std::string takeScript()
{
    std::lock_guard<std::mutex> g(scriptLock);
    return nextScript < scripts.size() ? scripts[nextScript++] : std::string();
}

void start()
{
    serverPort = fuzz_server_start(takeScript, true);
    /* what the program prints goes nowhere; its terminal is a pipe that
     * never has anything to read */
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    int p[2];
    FUZZ_CHECK(pipe(p) == 0);
    dup2(p[0], 0);
    close(p[0]);
    unsetenv("CONSOLE");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = (start(), true);
    (void)started;
    if (size < 1)
        return 0;
    std::vector<std::string> script;
    for (size_t at = 1; at + 2 <= size;) {
        size_t len = ((size_t)data[at] << 8) | data[at + 1];
        at += 2;
        if (len > size - at)
            len = size - at;
        script.emplace_back((const char *)data + at, len);
        at += len;
    }
    {
        std::lock_guard<std::mutex> g(scriptLock);
        scripts = script;
        nextScript = 0;
    }
    std::vector<std::string> args = commandLines[data[0] % commandLines.size()];
    args.insert(args.begin(), "console");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    resetProgram();
    if (sigsetjmp(ended, 1) == 0)
        console_main((int)args.size(), argv.data());
    fflush(stdout);
    for (int fd : clientFds)
        close(fd);
    clientFds.clear();
    signal(SIGURG, SIG_DFL);
    return 0;
}
