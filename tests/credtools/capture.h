// Packet capture on the loopback interface with dumpcap, read back with
// tshark's Kerberos dissector.
#ifndef TESTS_CREDTOOLS_CAPTURE_H
#define TESTS_CREDTOOLS_CAPTURE_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace credtest {

class Capture {
public:
    ~Capture();
    // Captures UDP and TCP traffic of the port into dir; "" once the
    // capture is seen to record packets.
    std::string start(int port, const std::string &dir);
    // Ends the capture; the KDC options of every AS-REQ it saw, in order.
    std::vector<uint32_t> as_request_options();

private:
    void stop();
    bool mark();
    std::vector<uint32_t> read_options();
    int port_ = 0;
    int marks_ = 0;
    std::string file_;
    pid_t pid_ = -1;
};

} // namespace credtest

#endif
