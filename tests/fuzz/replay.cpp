/* Feeds every file of the corpus directories (or the files) named on the
 * command line to the fuzz target, once each, in name order: the replay
 * that every build runs, without libFuzzer.  Fails when it finds no input,
 * so that a corpus that went missing does not pass unnoticed. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static std::vector<std::string> inputsOf(const char *path)
{
    std::vector<std::string> files;
    struct stat st;
    if (stat(path, &st) != 0)
        return files;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return files;
    }
    DIR *d = opendir(path);
    if (d == NULL)
        return files;
    while (struct dirent *e = readdir(d)) {
        std::string f = std::string(path) + "/" + e->d_name;
        if (e->d_name[0] != '.' && stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(f);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

static bool readAll(const std::string &file, std::vector<uint8_t> *out)
{
    FILE *f = fopen(file.c_str(), "rb");
    if (f == NULL)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

int main(int argc, char **argv)
{
    size_t replayed = 0;
    for (int i = 1; i < argc; i++) {
        for (const std::string &file : inputsOf(argv[i])) {
            std::vector<uint8_t> data;
            if (!readAll(file, &data)) {
                fprintf(stderr, "replay: cannot read %s\n", file.c_str());
                return 1;
            }
            /* an input of its own, exactly as long as the file */
            uint8_t *copy = (uint8_t *)malloc(data.size() ? data.size() : 1);
            std::copy(data.begin(), data.end(), copy);
            LLVMFuzzerTestOneInput(copy, data.size());
            free(copy);
            replayed++;
        }
    }
    if (replayed == 0) {
        fprintf(stderr, "replay: no input found\n");
        return 1;
    }
    printf("replayed %zu inputs\n", replayed);
    return 0;
}
