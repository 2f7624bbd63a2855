// A temporary directory of a test, removed with everything in it.
#ifndef TESTSUPPORT_TEMPDIR_H
#define TESTSUPPORT_TEMPDIR_H

#include <string>

namespace testsupport {

class TempDir {
public:
    // Made under TMPDIR (or /tmp), its name starting with tag.
    explicit TempDir(const std::string &tag = "test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Removes the file or the directory with all it holds; directories a test
// made unreadable are opened up first.
void remove_tree(const std::string &path);

} // namespace testsupport

#endif
