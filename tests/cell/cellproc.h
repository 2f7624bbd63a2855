/* Starting and driving the test cell from a test: the program yexcell in a
 * process of its own, its control commands over its standard input and
 * output.  The cell dies with the test process. */
#ifndef YEX_TESTS_CELL_CELLPROC_H
#define YEX_TESTS_CELL_CELLPROC_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct TestCell {
    pid_t pid = -1;
    int in = -1, out = -1;      /* the cell's standard input and output */
    uint32_t host = 0;          /* network order */
    uint16_t fsPort = 0, vlPort = 0;    /* network order */
    /* another program speaking the same control dialogue (READY line,
     * commands, "quit"), or empty for yexcell */
    std::string program;

    /* starts yexcell with these arguments; false when it did not come up */
    bool start(const std::vector<std::string> &args = {});
    /* one control command and its answer ("" when the cell is gone) */
    std::string cmd(const std::string &line);
    void stop();
    ~TestCell() { stop(); }
};

#endif
