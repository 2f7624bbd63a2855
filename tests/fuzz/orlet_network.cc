// orlet's POP3 and IMAP4 dialogues against a server of the harness on
// loopback (fuzz_server.h) that sends the input as its replies, all at once: the first byte
// picks the check (POP3 or IMAP4, the count or the headers), the rest is
// what the server says.  Whatever the server says, the check ends with a
// result and frees what it read.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "orlet.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/fuzz_server.h"

namespace {

void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

std::mutex replyLock;
std::string reply;
int port;

std::string takeReply()
{
    std::lock_guard<std::mutex> g(replyLock);
    return reply;
}

void start()
{
    g_log_set_handler("orlet", (GLogLevelFlags)G_LOG_LEVEL_MASK, quiet, nullptr);
    port = fuzz_server_start(takeReply, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = (start(), true);
    (void)started;
    if (size < 1 || size > 200000)
        return 0;
    {
        std::lock_guard<std::mutex> g(replyLock);
        reply.assign((const char *)data + 1, size - 1);
    }
    MailboxRecord record;
    memset(&record, 0, sizeof record);
    initializeRecord(&record);
    record.protocol = data[0] & 2 ? PROTO_IMAP4 : PROTO_POP3;
    record.address = orlet_strdup("127.0.0.1");
    record.user = orlet_strdup("alice");
    record.password = orlet_strdup("secret");
    pop3_port = imap4_port = port;
    socket_timeout = 5;
    mailcheck_reset_state();
    if (record.protocol == PROTO_POP3)
        data[0] & 1 ? POP3_getheaders(&record) : POP3_checkmail(&record);
    else
        data[0] & 1 ? IMAP4_getheaders(&record) : IMAP4_checkmail(&record);
    FUZZ_CHECK(record.count >= -1);
    releaseRecord(&record);
    parse_ISO_8859_release();
    return 0;
}
