// The stand-in cache daemon's configuration: a few settings, one a line.
#include <arpa/inet.h>
#include <strings.h>

#include <fstream>
#include <sstream>

#include "yexd.h"

namespace {
// Turns configuration text into a YexdConfig, one setting a line, and stops at the first bad line
// with a message. The reader loads the file and hands its text to the parser, which splits each
// line into words and picks a branch by the first one. Small helpers check numbers, flags and
// addresses, and a longer one takes cell lines. The caller's config is filled as lines are read,
// so after a failure it holds what came before.
bool number(const std::string &s, int32_t *out)
{
    if (s.empty())
        return false;
    char *end;
    long v = strtol(s.c_str(), &end, 10);
    if (*end || v < 0 || v > 0x7fffffff)
        return false;
    *out = (int32_t)v;
    return true;
}

bool flag(const std::string &s, bool *out)
{
    if (s == "yes" || s == "on" || s == "1") {
        *out = true;
        return true;
    }
    if (s == "no" || s == "off" || s == "0") {
        *out = false;
        return true;
    }
    return false;
}

bool address(const std::string &s, uint32_t *out)
{
    struct in_addr in;
    if (inet_pton(AF_INET, s.c_str(), &in) != 1 || in.s_addr == 0)
        return false;
    *out = in.s_addr;
    return true;
}

// A cell line: NAME ADDR... then its options.
bool cellLine(const std::vector<std::string> &w, bool lookupOnly, YexdCell *c, std::string *why)
{
    // The keyword counts too: three words are the keyword, the name and one address.
    if (w.size() < 3) {
        *why = "a cell needs a name and at least one address";
        return false;
    }
    c->name = w[1];
    c->lookupOnly = lookupOnly;
    for (size_t i = 2; i < w.size(); i++) {
        uint32_t a;
        // An option takes the next word as its value through ++i. One that is last on the line, or
        // belongs to the other kind of cell, falls through to the address test and is reported as
        // a bad address.
        if (w[i] == "linked" && !lookupOnly && i + 1 < w.size()) {
            c->linked = w[++i];
        } else if (w[i] == "ttl" && lookupOnly && i + 1 < w.size()) {
            if (!number(w[++i], &c->ttl)) {
                *why = "bad time to live";
                return false;
            }
        } else if (address(w[i], &a)) {
            if (c->hosts.size() >= 8) {
                *why = "at most 8 servers a cell";
                return false;
            }
            c->hosts.push_back(a);
        } else {
            *why = "bad address " + w[i];
            return false;
        }
    }
    // The word count alone does not ensure an address: "cell a linked b" has four words and no
    // server.
    if (c->hosts.empty()) {
        *why = "a cell needs at least one address";
        return false;
    }
    // The module reads cell names of at most 255 characters.
    if (c->name.size() > 255 || c->linked.size() > 255) {
        *why = "cell name too long";
        return false;
    }
    return true;
}
} // namespace

// List settings add up over repeated lines, while for single values the last line wins.
bool yexd_ParseConfig(const std::string &text, YexdConfig *cfg, std::string *err)
{
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        // A # starts a comment even in the middle of a word.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string t; ws >> t;)
            w.push_back(t);
        // Blank and comment-only lines are skipped after being counted, so the number in an error
        // matches the file.
        if (w.empty())
            continue;
        const std::string &k = w[0];
        std::string why;
        bool ok = true;
        if (k == "cell" || k == "lookup-cell") {
            YexdCell c;
            ok = cellLine(w, k == "lookup-cell", &c, &why);
            if (ok)
                cfg->cells.push_back(c);
        } else if (k == "alias" && w.size() == 3) {
            cfg->aliases.push_back({w[1], w[2]});
        } else if (k == "address" && w.size() == 2) {
            uint32_t a;
            ok = address(w[1], &a) && cfg->addresses.size() < 32;
            if (ok)
                cfg->addresses.push_back(a);
            else
                why = "bad or too many addresses";
        } else if (w.size() != 2) {
            ok = false;
            why = "unknown setting or wrong number of values";
        } else if (k == "cachedir") {
            // The reason is set even when the value is good; it is read only if ok is false.
            ok = w[1][0] == '/' && w[1].size() < 200;
            cfg->cacheDir = w[1];
            why = "the cache directory must be an absolute path shorter than 200 characters";
        } else if (k == "rootvolume") {
            ok = w[1].size() < 64;
            cfg->rootVolume = w[1];
            why = "volume name too long";
        } else if (k == "memcache") {
            ok = flag(w[1], &cfg->memCache);
        } else if (k == "probe") {
            ok = flag(w[1], &cfg->probe);
        } else if (k == "settime") {
            ok = flag(w[1], &cfg->setTime);
        } else if (k == "dynroot") {
            ok = flag(w[1], &cfg->dynroot);
        } else if (k == "syncclose") {
            ok = flag(w[1], &cfg->syncCloses);
        } else if (k == "blocks") {
            ok = number(w[1], &cfg->blocks);
        } else if (k == "files") {
            ok = number(w[1], &cfg->files);
        } else if (k == "stat") {
            ok = number(w[1], &cfg->stat);
        } else if (k == "dcache") {
            ok = number(w[1], &cfg->dcache);
        } else if (k == "volumes") {
            ok = number(w[1], &cfg->volumes);
        } else if (k == "chunk") {
            // The value is the exponent: 10 means 1024 and 20 means 1048576. Zero passes as well.
            ok = number(w[1], &cfg->chunk) && (cfg->chunk == 0 || (cfg->chunk >= 10 && cfg->chunk <= 20));
            why = "the chunk size is 0 or a power of two from 10 to 20";
        } else if (k == "daemons") {
            ok = number(w[1], &cfg->daemons) && cfg->daemons >= 1 && cfg->daemons <= 16;
            why = "1 to 16 background daemons";
        } else {
            ok = false;
            why = "unknown setting";
        }
        if (!ok) {
            // Flags and plain numbers leave no reason of their own.
            if (why.empty())
                why = "bad value";
            *err = "line " + std::to_string(lineno) + ": " + k + ": " + why;
            return false;
        }
    }
    // Lookup-only cells do not count, so a file with just lookup-cell lines is refused.
    int primaries = 0;
    for (const YexdCell &c : cfg->cells)
        primaries += !c.lookupOnly;
    if (primaries == 0) {
        *err = "no cell: the first cell line names the primary cell";
        return false;
    }
    return true;
}

bool yexd_ReadConfig(const std::string &path, YexdConfig *cfg, std::string *err)
{
    std::ifstream f(path);
    if (!f) {
        *err = "cannot read " + path;
        return false;
    }
    std::stringstream s;
    s << f.rdbuf();
    if (!yexd_ParseConfig(s.str(), cfg, err)) {
        *err = path + ": " + *err;
        return false;
    }
    return true;
}
