// Callers of the host's system call 137, as the machine's kernel knows them.
#include "caller.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <yexcall.h>

namespace {
// The numbers after "Name:" on its line, or false when the line is missing.
bool numbers(const std::string &text, const char *name, std::vector<unsigned long> &out)
{
    std::string key = std::string("\n") + name + ":";
    std::string t = "\n" + text;
    size_t at = t.find(key);
    if (at == std::string::npos)
        return false;
    size_t end = t.find('\n', at + 1);
    std::istringstream line(t.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size()));
    out.clear();
    std::string word;
    while (line >> word) {
        char *stop;
        unsigned long v = strtoul(word.c_str(), &stop, 10);
        if (*stop != 0 || word[0] == '-')
            return false;
        out.push_back(v);
    }
    return true;
}
} // namespace

namespace {
const size_t PATH_LIMIT = 4095;

// The path with ".", ".." and repeated slashes taken out, as the names
// read (a ".." at the root stays there).
std::string lexical(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(at, end - at);
        if (name == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!name.empty() && name != ".") {
            parts.push_back(name);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
} // namespace

int hostsvc_join_path(const std::string &cwd, const std::string &given, const std::string &kroot, std::string *out)
{
    if (given.empty())
        return ENOENT;
    std::string full = given;
    if (given[0] != '/') {
        if (cwd.empty())
            return ENOENT;
        full = cwd + (cwd == "/" ? "" : "/") + given;
    }
    if (kroot != "/" && !kroot.empty()) {
        // The kernel's name space is a part of the machine's: the path must
        // lie in it, by its names (the kernel's walk stops at its own root).
        std::string root = lexical(kroot), p = lexical(full);
        if (p != root && p.compare(0, root.size() + 1, root + "/") != 0)
            return EINVAL;
        full = p == root ? "/" : p.substr(root.size());
    }
    if (full.size() > PATH_LIMIT)
        return ENAMETOOLONG;
    *out = full;
    return 0;
}

int hostsvc_caller_path(pid_t pid, const std::string &given, const std::string &kroot, std::string *out)
{
    std::string proc = "/proc/" + std::to_string(pid);
    // A caller with a root of its own names files this host cannot see as
    // it does.
    if (!sameFile(proc + "/root", "/"))
        return EINVAL;
    std::string cwd;
    if (given.empty() || given[0] != '/') {
        char buf[PATH_LIMIT + 2];
        ssize_t n = readlink((proc + "/cwd").c_str(), buf, sizeof buf - 1);
        if (n <= 0 || (size_t)n > PATH_LIMIT)
            return n > 0 ? ENAMETOOLONG : ENOENT;
        buf[n] = 0;
        cwd = buf;
        // gone, or moved while it was read
        if (cwd[0] != '/' || !sameFile(proc + "/cwd", cwd))
            return ENOENT;
    }
    return hostsvc_join_path(cwd, given, kroot, out);
}

int hostsvc_parse_status(const std::string &text, struct hostsvc_caller *c)
{
    std::vector<unsigned long> pid, ppid, uid, gid, groups;
    if (!numbers(text, "Pid", pid) || !numbers(text, "PPid", ppid) || !numbers(text, "Uid", uid) ||
        !numbers(text, "Gid", gid) || !numbers(text, "Groups", groups))
        return -1;
    if (pid.size() != 1 || ppid.size() != 1 || uid.size() != 4 || gid.size() != 4)
        return -1;
    c->pid = (pid_t)pid[0];
    c->ppid = (pid_t)ppid[0];
    c->uid = (uid_t)uid[0];
    c->euid = (uid_t)uid[1];
    c->suid = (uid_t)uid[2];
    c->fsuid = (uid_t)uid[3];
    c->gid = (gid_t)gid[0];
    c->egid = (gid_t)gid[1];
    c->sgid = (gid_t)gid[2];
    c->fsgid = (gid_t)gid[3];
    c->groups.assign(groups.begin(), groups.end());
    return 0;
}

int hostsvc_read_caller(pid_t pid, struct hostsvc_caller *c)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    std::ifstream f(path);
    if (!f)
        return -1;
    std::stringstream text;
    text << f.rdbuf();
    if (hostsvc_parse_status(text.str(), c) != 0 || c->pid != pid)
        return -1;
    return 0;
}

void hostsvc_pags::issued(gid_t g0, gid_t g1)
{
    // Only a pair that reads as a PAG both ways, and that the reading with
    // the smaller id first gets wrong, needs remembering.
    if (yexcall_pag_of_pair(g1, g0) == 0 || g0 <= g1)
        return;
    std::lock_guard<std::mutex> lk(mtx_);
    if (pairs_.size() < HOSTSVC_PAGS_KEPT)
        pairs_[{std::min(g0, g1), std::max(g0, g1)}] = {g0, g1};
}

int hostsvc_pags::lookup(gid_t a, gid_t b, gid_t *g0, gid_t *g1) const
{
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = pairs_.find({std::min(a, b), std::max(a, b)});
    if (it == pairs_.end())
        return 0;
    *g0 = it->second.first;
    *g1 = it->second.second;
    return 1;
}

std::vector<gid_t> hostsvc_task_groups(const std::vector<gid_t> &groups, const hostsvc_pags &pags, gid_t *pag_g0,
                                       gid_t *pag_g1)
{
    int i0 = -1, i1 = -1;
    uint32_t pag;
    // A pair this host made wins over any other reading of the list.
    for (size_t a = 0; a < groups.size() && i0 < 0; a++)
        for (size_t b = a + 1; b < groups.size(); b++) {
            gid_t g0, g1;
            if (pags.lookup(groups[a], groups[b], &g0, &g1)) {
                bool in_order = groups[a] == g0 && groups[b] == g1;
                i0 = (int)(in_order ? a : b);
                i1 = (int)(in_order ? b : a);
                break;
            }
        }
    if (i0 < 0 && !yexcall_pag_of_groups(groups.data(), (int)groups.size(), &pag, &i0, &i1))
        i0 = i1 = -1;
    std::vector<gid_t> task;
    *pag_g0 = *pag_g1 = 0;
    if (i0 >= 0) {
        *pag_g0 = groups[(size_t)i0];
        *pag_g1 = groups[(size_t)i1];
        task.push_back(*pag_g0);
        task.push_back(*pag_g1);
    }
    for (size_t i = 0; i < groups.size() && task.size() < HOSTSVC_NGROUPS; i++)
        if ((int)i != i0 && (int)i != i1)
            task.push_back(groups[i]);
    return task;
}
