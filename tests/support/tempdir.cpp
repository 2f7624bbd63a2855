/*
 * Creates a uniquely named directory and deletes it with its contents on destruction, ignoring
 * errors while deleting.
 */
#include "testsupport/tempdir.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string &tag)
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy with its own terminator.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + templ);
    path_ = buf.data();
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a directory is unlinked itself and what
    // it points to stays.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700);
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                remove_tree(path + "/" + e->d_name);
        closedir(d);
    }
    rmdir(path.c_str());
}

} // namespace testsupport
