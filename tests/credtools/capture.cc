#include "capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "proc.h"

namespace credtest {

namespace {

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

Capture::~Capture()
{
    stop();
}

std::string Capture::start(int port, const std::string &dir)
{
    std::string dumpcap = find_program("dumpcap");
    if (dumpcap.empty() || find_program("tshark").empty())
        return "dumpcap or tshark not installed";
    port_ = port;
    file_ = dir + "/capture.pcapng";
    std::string log = dir + "/dumpcap.log";
    std::string filter = "port " + std::to_string(port);
    // A log left by an earlier capture would say it is capturing already.
    unlink(log.c_str());
    unlink(file_.c_str());
    pid_ = spawn_background({dumpcap, "-i", "lo", "-f", filter, "-w", file_}, log);
    if (pid_ < 0)
        return "fork";
    if (!wait_for_text(&pid_, log, "Capturing on")) {
        std::string why = pid_ < 0 ? "dumpcap ended: " : "dumpcap did not start: ";
        stop();
        return why + read_file(log);
    }
    if (mark())
        return "";
    stop();
    return "the capture recorded nothing: " + read_file(log);
}

// Sends datagrams of its own to the port, on an address where nothing
// listens, until the file holds one.  Loopback hands packets to the
// capture in the order they were sent, so every packet sent before the
// first mark is then in the file too.  dumpcap says it is capturing a
// little before it is: marks sent too early are lost, so they are sent
// again.
bool Capture::mark()
{
    std::string prefix = "credtest-capture-mark-" + std::to_string(getpid()) + "-" +
                         std::to_string(++marks_) + "-";
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port_);
    to.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    bool seen = false;
    double deadline = now_seconds() + 20;
    for (int n = 0; !seen && now_seconds() < deadline; n++) {
        std::string text = prefix + std::to_string(n);
        sendto(fd, text.data(), text.size(), 0, (struct sockaddr *)&to, sizeof to);
        double resend = now_seconds() + 0.25;
        while (!(seen = read_file(file_).find(prefix) != std::string::npos) &&
               now_seconds() < resend)
            sleep_ms(20);
    }
    close(fd);
    return seen;
}

void Capture::stop()
{
    stop_background(&pid_, SIGINT);
}

std::vector<uint32_t> Capture::read_options()
{
    std::string p = std::to_string(port_);
    ProcResult r = run({"tshark", "-n", "-r", file_, "-d", "udp.port==" + p + ",kerberos", "-d",
                        "tcp.port==" + p + ",kerberos", "-Y", "kerberos.msg_type == 10", "-T",
                        "fields", "-e", "kerberos.kdc_options"});
    std::vector<uint32_t> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::string hex;
        for (char c : line)
            if (isxdigit((unsigned char)c))
                hex += c;
        if (!hex.empty())
            out.push_back((uint32_t)std::stoul(hex.substr(0, 8), nullptr, 16));
    }
    return out;
}

std::vector<uint32_t> Capture::as_request_options()
{
    // dumpcap writes packets some time after they were sent.
    bool marked = pid_ > 0 && mark();
    stop();
    std::vector<uint32_t> options = read_options();
    if (!marked)
        ADD_FAILURE() << "the capture's end mark never reached " << file_;
    return options;
}

} // namespace credtest
