// Who a caller of the host's system call 137 is: its ids and groups as this
// machine's kernel has them, and the groups of the task that stands for it
// in the stand-in kernel, where the module wants its PAG in groups 0 and 1.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#define HOSTSVC_NGROUPS 32 // the stand-in kernel's group list
#define HOSTSVC_PAGS_KEPT 65536

struct hostsvc_caller {
    pid_t pid, ppid;
    uid_t uid, euid, suid, fsuid;
    gid_t gid, egid, sgid, fsgid;
    std::vector<gid_t> groups; // as the machine's kernel lists them
};

// Parses the text of /proc/<pid>/status: 0, or -1 when a line is missing
// or malformed.
int hostsvc_parse_status(const std::string &text, struct hostsvc_caller *c);
// Reads /proc/<pid>/status: 0, or -1 when the process is not there.
int hostsvc_read_caller(pid_t pid, struct hostsvc_caller *c);

// The path a caller names, as the stand-in kernel's name space has it:
// a relative one from the caller's directory, both seen from the caller's
// root (read from /proc, never taken from the request); kroot is the
// machine's directory that the kernel's name space is a mount of. 0, or an
// errno: ENOENT when the caller's directory is gone, EINVAL when its root
// is not this machine's (its view cannot be had here) or the path lies
// outside the kernel's name space, ENAMETOOLONG past 4095 bytes.
int hostsvc_caller_path(pid_t pid, const std::string &given, const std::string &kroot, std::string *out);
// The same from the caller's directory as given: cwd "" for none known.
int hostsvc_join_path(const std::string &cwd, const std::string &given, const std::string &kroot, std::string *out);

// The PAGs this host gave out whose pair of groups reads as a PAG in either
// order, so that such a pair, sorted by the kernel, is read in the order it
// was made in (at most HOSTSVC_PAGS_KEPT of them).
class hostsvc_pags {
public:
    void issued(gid_t g0, gid_t g1);
    // 1 and the pair in its order when {a, b} is a pair this host made.
    int lookup(gid_t a, gid_t b, gid_t *g0, gid_t *g1) const;

private:
    mutable std::mutex mtx_;
    std::map<std::pair<gid_t, gid_t>, std::pair<gid_t, gid_t>> pairs_;
};

// The task's groups for a caller: its PAG pair (found by value; a pair this
// host made in the order it made it) in front, then the other groups, at
// most HOSTSVC_NGROUPS. *pag_g0 and *pag_g1 get the pair, or 0 0.
std::vector<gid_t> hostsvc_task_groups(const std::vector<gid_t> &groups, const hostsvc_pags &pags, gid_t *pag_g0,
                                       gid_t *pag_g1);
