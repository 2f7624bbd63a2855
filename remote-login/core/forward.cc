// X11, TCP port and agent forwarding over channels: the listeners and
// what they announce to the peer, the connections made on the peer's
// request, the fake X11 cookie, and the server's agent socket.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tcpd.h>
#include <unistd.h>

#include "authfd.h"
#include "canohost.h"
#include "channels.h"
#include "log.h"
#include "packet.h"
#include "xmalloc.h"

#define MAX_PERMITTED_OPENS 100

struct ForwardPermission {
  char *host;
  int32_t port;
};

// Whether open messages for X11 and ports end with an extra string naming the originator. Writer
// and reader must agree: with the flag set on one end alone, the fields no longer line up.
static int have_hostname_in_open = 0;
static int all_opens_permitted = 0;
static ForwardPermission permitted_opens[MAX_PERMITTED_OPENS];
static int num_permitted_opens = 0;
static int x11_forwarding_permitted = 0;
static int auth_forwarding_permitted = 0;
// The real cookie (saved) and its random substitute (fake) are set together and have the same
// length, which is what lets channel_x11_check swap one for the other without moving any bytes.
static char *x11_saved_proto = NULL;
static unsigned char *x11_saved_data = NULL;
static unsigned int x11_saved_data_len = 0;
static unsigned char *x11_fake_data = NULL;
static unsigned int x11_fake_data_len = 0;
static char *channel_forwarded_auth_socket_name = NULL;
static char *channel_forwarded_auth_socket_dir_name = NULL;
// The agent socket's directory, held open from its check on, so that the
// socket is removed from that directory whatever its name comes to mean.
static int auth_socket_dir_fd = -1;
static int auth_forwarding_requested = 0;

int x11_display_offset = 1;

static const char *no_name = "unknown (remote did not supply name)";

void channel_set_options(int hostname_in_open)
{
  have_hostname_in_open = hostname_in_open;
}

void channel_permit_all_opens(void)
{
  all_opens_permitted = 1;
}

static void set_nonblocking(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

static void send_open_confirmation(int remote_id, int id)
{
  packet_start(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
  packet_put_int((uint32_t)remote_id);
  packet_put_int((uint32_t)id);
  packet_send();
}

static void send_open_failure(int remote_id)
{
  packet_start(SSH_MSG_CHANNEL_OPEN_FAILURE);
  packet_put_int((uint32_t)remote_id);
  packet_send();
}

// Reads a host name of the peer's; 256 characters or more end the session.
static char *get_forward_host(void)
{
  unsigned int len;
  char *host = packet_get_string(&len);
  if (len >= 256)
    packet_disconnect("Requested forwarding hostname too long: %.200s.", host);
  return host;
}

// Both branches return a heap string, so callers can free it or hand it to channel_allocate. The
// name is the last field of its message and must be read after the others.
static char *get_originator(void)
{
  return have_hostname_in_open ? packet_get_string(NULL) : xstrdup(no_name);
}

// ---------------------------------------------------------------- accepting

// A forwarded connection that carries IP options (source routing) is
// refused on its own; the session goes on.
static int refused_for_ip_options(int sock)
{
  unsigned char options[200];
  socklen_t size = sizeof(options);
  struct protoent *ip = getprotobyname("ip");
  // A failed query or an empty result counts as no options. A return of 1 means that sock is
  // already closed, so the caller must not touch it again.
  if (getsockopt(sock, ip ? ip->p_proto : 0, IP_OPTIONS, options, &size) < 0 || size == 0)
    return 0;
  // Each byte takes three characters, a space and two digits, and one more is for the final NUL:
  // 200 bytes need 601. Each snprintf puts its NUL where the next byte's text begins, so 0x83 0x07
  // ends up as " 83 07".
  char hex[sizeof(options) * 3 + 1];
  hex[0] = '\0';
  for (socklen_t i = 0; i < size; i++)
    snprintf(hex + 3 * i, 4, " %2.2x", options[i]);
  struct sockaddr_in from;
  socklen_t fromlen = sizeof(from);
  memset(&from, 0, sizeof(from));
  getpeername(sock, (struct sockaddr *)&from, &fromlen);
  log_msg("Connection from %.100s with IP options:%.800s", inet_ntoa(from.sin_addr), hex);
  close(sock);
  return 1;
}

// The TCP wrappers' verdict on a forwarded connection, and the library's
// description of the client.
static int wrappers_allow(int sock, const char *daemon, char *client, size_t client_size)
{
  struct request_info req;
  request_init(&req, RQ_DAEMON, daemon, RQ_FILE, sock, 0);
  fromhost(&req);
  snprintf(client, client_size, "%s", eval_client(&req));
  return hosts_access(&req);
}

static int accept_inet(int listener)
{
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  int sock = accept(listener, (struct sockaddr *)&addr, &len);
  if (sock < 0) {
    error("accept: %.100s", strerror(errno));
    return -1;
  }
  if (refused_for_ip_options(sock))
    return -1;
  return sock;
}

// The peer's checked host name and port, as a channel's name gives them.
static void connection_peer(int sock, char *host, size_t host_size, int *port)
{
  char *name = get_remote_hostname(sock);
  snprintf(host, host_size, "%.200s", name);
  xfree(name);
  *port = get_peer_port(sock);
}

// Takes a connection to the forwarded display and asks the peer to open its side. The channel
// waits as CHANNEL_OPENING, and its number travels in the message because the peer's confirmation
// has to name it.
static void accept_x11(int listener)
{
  debug("X11 connection requested.");
  int sock = accept_inet(listener);
  if (sock < 0)
    return;
  char host[256], name[300];
  int port;
  connection_peer(sock, host, sizeof(host), &port);
  snprintf(name, sizeof(name), "X11 connection from %.200s port %d", host, port);
  char client[512];
  if (!wrappers_allow(sock, "kerwindfwd-X11", client, sizeof(client))) {
    packet_send_debug("Fwd X11 connection from %.500s refused by tcp_wrappers.", client);
    error("Fwd X11 connection from %.500s refused by tcp_wrappers.", client);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return;
  }
  log_msg("fwd X11 connect from %.500s", client);
  set_nonblocking(sock);
  int id = channel_allocate(CHANNEL_OPENING, sock, xstrdup(name));
  channels[id].is_x_connection = 1;
  packet_start(SSH_SMSG_X11_OPEN);
  packet_put_int((uint32_t)id);
  if (have_hostname_in_open)
    packet_put_string(name, strlen(name));
  packet_send();
}

static void accept_port(int listener_id)
{
  Channel *l = &channels[listener_id];
  int listening_port = l->listening_port, host_port = l->host_port;
  char target[CHANNEL_PATH_SIZE];
  snprintf(target, sizeof(target), "%s", l->path);
  debug("Connection to port %d forwarding to %.100s:%d requested.", listening_port, target,
        host_port);
  int sock = accept_inet(l->sock);
  if (sock < 0)
    return;
  char host[256], name[300];
  int port;
  connection_peer(sock, host, sizeof(host), &port);
  snprintf(name, sizeof(name), "port %d, connection from %.200s port %d", listening_port, host,
           port);
  char daemon[64];
  // The wrappers' rules see the port's service name when it has one and its number otherwise: port
  // 8022 without a service entry becomes "kerwindfwd-8022". getservbyport wants the port in
  // network byte order.
  struct servent *service = getservbyport(htons(listening_port), "tcp");
  if (service)
    snprintf(daemon, sizeof(daemon), "kerwindfwd-%.20s", service->s_name);
  else
    snprintf(daemon, sizeof(daemon), "kerwindfwd-%d", listening_port);
  char client[512];
  if (!wrappers_allow(sock, daemon, client, sizeof(client))) {
    packet_send_debug("Fwd connection from %.500s to local port %.100s refused by tcp_wrappers.",
                      client, daemon);
    error("Fwd connection from %.500s to local port %.100s refused by tcp_wrappers.", client,
          daemon);
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return;
  }
  log_msg("fwd connect from %.500s to local port %.100s", client, daemon);
  set_nonblocking(sock);
  int id = channel_allocate(CHANNEL_OPENING, sock, xstrdup(name));
  packet_start(SSH_MSG_PORT_OPEN);
  packet_put_int((uint32_t)id);
  packet_put_string(target, strlen(target));
  packet_put_int((uint32_t)host_port);
  if (have_hostname_in_open)
    packet_put_string(name, strlen(name));
  packet_send();
}

// A unix socket has no IP options and no client host, so the checks made for the other listeners
// have no counterpart here. The message carries the channel number alone, as
// auth_input_open_request expects.
static void accept_agent(int listener)
{
  debug("Connection to agent proxy requested from unix domain socket.");
  struct sockaddr_un addr;
  socklen_t len = sizeof(addr);
  int sock = accept(listener, (struct sockaddr *)&addr, &len);
  if (sock < 0) {
    error("accept: %.100s", strerror(errno));
    return;
  }
  set_nonblocking(sock);
  int id = channel_allocate(CHANNEL_OPENING, sock, xstrdup("Forwarded agent connection"));
  packet_start(SSH_SMSG_AGENT_OPEN);
  packet_put_int((uint32_t)id);
  packet_send();
}

void channel_accept(int id)
{
  switch (channels[id].type) {
  case CHANNEL_X11_LISTENER:
    accept_x11(channels[id].sock);
    break;
  case CHANNEL_PORT_LISTENER:
    accept_port(id);
    break;
  case CHANNEL_AUTH_SOCKET:
    accept_agent(channels[id].sock);
    break;
  default:
    break;
  }
}

// ---------------------------------------------------------------- X11 cookie

static void x11_reject(int id)
{
  Channel *c = &channels[id];
  // The channel becomes an ordinary open one and is then shut down in both directions. Its buffers
  // are emptied first, because output still holds the client's bytes that failed the check and
  // they must not reach the X server.
  c->type = CHANNEL_OPEN;
  time_t now = time(NULL);
  const char *text = ctime(&now);
  char when[255];
  snprintf(when, sizeof(when), "%.254s", text ? text : "");
  when[strcspn(when, "\n")] = '\0';
  when[strcspn(when, "\r")] = '\0';
  log_msg("X11 connection rejected because of wrong authentication at %.100s.\r\na", when);
  if (c->remote_name)
    log_msg("Rejected connection at %.100s: %.200s\r\n", when, c->remote_name);
  buffer_clear(&c->input);
  buffer_clear(&c->output);
  channel_close_input(id);
  channel_close_output(id);
}

// Rounds up to a multiple of 4, the padding X11 puts after each string: 16 stays 16, 18 gives 21 &
// ~3 = 20.
static unsigned int pad4(unsigned int n)
{
  return (n + 3) & ~3u;
}

// The X client's first bytes must carry the fake cookie; it is replaced
// in place by the real one.
void channel_x11_check(int id)
{
  // The X11 setup request starts with 12 bytes: byte order at 0, name length at 6, data length at
  // 8. The padded name and data follow. While too little has arrived the type stays unchanged, so
  // the check can be repeated with more.
  Channel *c = &channels[id];
  unsigned int have = buffer_len(&c->output);
  if (have < 12)
    return;
  unsigned char *ucp = (unsigned char *)buffer_ptr(&c->output);
  unsigned int proto_len, data_len;
  // The client picks the byte order, 'B' for high byte first and 'l' for low byte first. A length
  // of 18 arrives as 00 12 in the first case and as 12 00 in the second.
  if (ucp[0] == 0x42) {
    proto_len = 256 * ucp[6] + ucp[7];
    data_len = 256 * ucp[8] + ucp[9];
  } else if (ucp[0] == 0x6c) {
    proto_len = ucp[6] + 256 * ucp[7];
    data_len = ucp[8] + 256 * ucp[9];
  } else {
    debug("Initial X11 packet contains bad byte order byte: 0x%x", ucp[0]);
    x11_reject(id);
    return;
  }
  unsigned int saved_proto_len = x11_saved_proto ? (unsigned int)strlen(x11_saved_proto) : 0;
  int right_lengths = x11_saved_proto && proto_len == saved_proto_len &&
                      data_len == x11_fake_data_len;
  // For an 18-byte name and 16 bytes of data this asks for 12 + 20 + 16 = 48 bytes. Two 16-bit
  // lengths cannot overflow the sum.
  int complete = have >= 12 + pad4(proto_len) + pad4(data_len);
  // A packet that is still arriving waits only while it can match: one
  // that announces other lengths is refused at once, never collected.
  if (!complete && right_lengths)
    return;
  // An incomplete packet gets here when one of its lengths is wrong. The name is compared only
  // after all of it has arrived, so memcmp stays inside the buffer.
  if (!x11_saved_proto || proto_len != saved_proto_len ||
      (have >= 12 + proto_len && memcmp(ucp + 12, x11_saved_proto, proto_len) != 0)) {
    unsigned int shown = have - 12 < proto_len ? have - 12 : proto_len;
    if (shown > 100)
      shown = 100;
    debug("X11 connection uses different authentication protocol: '%.100s' vs. '%.*s'.",
          x11_saved_proto ? x11_saved_proto : "", (int)shown, (const char *)ucp + 12);
    x11_reject(id);
    return;
  }
  // The order of the tests matters: memcmp runs once the packet is known to be whole and its data
  // as long as the fake cookie.
  if (!complete || data_len != x11_fake_data_len ||
      memcmp(ucp + 12 + pad4(proto_len), x11_fake_data, x11_fake_data_len) != 0) {
    debug("X11 auth data does not match fake data.");
    x11_reject(id);
    return;
  }
  // Both cookies have the same length, so the header and whatever follows the request stay valid.
  memcpy(ucp + 12 + pad4(proto_len), x11_saved_data, x11_saved_data_len);
  c->type = CHANNEL_OPEN;
}

// ---------------------------------------------------------------- connecting

// A TCP connection to host:port, waiting until it is made; -1 after an
// error message.
static int connect_to(const char *host, int port)
{
  struct in_addr addr;
  if (inet_aton(host, &addr) == 0) {
    struct hostent *hp = gethostbyname(host);
    if (hp == NULL) {
      error("%.100s: unknown host.", host);
      return -1;
    }
    if (hp->h_addr_list[0] == NULL || hp->h_length != (int)sizeof(addr)) {
      error("%.100s: host has no IP address.", host);
      return -1;
    }
    memcpy(&addr, hp->h_addr_list[0], sizeof(addr));
  }
  // The cast to 16 bits below would quietly pick another port: 65616 would become 80.
  if (port < 1 || port > 65535) {
    error("connect %.100s:%d: %.100s", host, port, strerror(EINVAL));
    return -1;
  }
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    error("socket: %.100s", strerror(errno));
    return -1;
  }
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr = addr;
  sin.sin_port = htons((uint16_t)port);
  // The socket is still blocking here, so the outcome is known on return and the callers can
  // answer the peer's request at once. They make it nonblocking afterwards.
  if (connect(sock, (struct sockaddr *)&sin, sizeof(sin)) < 0) {
    error("connect %.100s:%d: %.100s", host, port, strerror(errno));
    close(sock);
    return -1;
  }
  return sock;
}

// Answers the peer's request for a connection to a host and port. The fields are read before the
// decision, and the reply carries the peer's own channel number. On success the originator string
// goes to the new channel instead of being freed.
void channel_input_port_open(void)
{
  int remote_id = (int)packet_get_int();
  char *host = get_forward_host();
  int port = (int)packet_get_int();
  char *originator = get_originator();
  int permitted = all_opens_permitted;
  for (int i = 0; !permitted && i < num_permitted_opens; i++)
    permitted = permitted_opens[i].port == port && strcmp(permitted_opens[i].host, host) == 0;
  int sock = -1;
  if (!permitted)
    log_msg("Received request to connect to %.100s:%d, but the request was denied.", host, port);
  else
    sock = connect_to(host, port);
  xfree(host);
  if (sock < 0) {
    xfree(originator);
    send_open_failure(remote_id);
    return;
  }
  set_nonblocking(sock);
  int id = channel_allocate(CHANNEL_OPEN, sock, originator);
  channels[id].remote_id = remote_id;
  send_open_confirmation(remote_id, id);
}

// The local X server named by DISPLAY, or -1 after an error message.
static int connect_local_display(void)
{
  const char *display = getenv("DISPLAY");
  if (!display) {
    error("DISPLAY not set.");
    return -1;
  }
  int number;
  // Both "unix:0" and ":0" mean a local unix socket. Either prefix contains a colon, so strrchr
  // cannot return NULL, and %d stops at the dot: ":0.1" gives display 0.
  if (strncmp(display, "unix:", 5) == 0 || display[0] == ':') {
    if (sscanf(strrchr(display, ':') + 1, "%d", &number) != 1 || number < 0) {
      error("Could not parse display number from DISPLAY: %.100s", display);
      return -1;
    }
    struct stat st;
    const char *dir = stat("/var/X", &st) == 0 ? "/var/X/.X11-unix" : "/tmp/.X11-unix";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%.80s/X%d", dir, number);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
      error("socket: %.100s", strerror(errno));
      return -1;
    }
    if (connect(sock, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
      error("connect %.100s: %.100s", addr.sun_path, strerror(errno));
      close(sock);
      return -1;
    }
    return sock;
  }
  const char *colon = strchr(display, ':');
  if (!colon) {
    error("Could not find ':' in DISPLAY: %.100s", display);
    return -1;
  }
  if (sscanf(colon + 1, "%d", &number) != 1 || number < 0 || number > 65535 - 6000) {
    error("Could not parse display number from DISPLAY: %.100s", display);
    return -1;
  }
  // The part before the colon is the host: "hub:10.0" leads to port 6010 on "hub".
  char host[512];
  snprintf(host, sizeof(host), "%.*s", (int)(colon - display), display);
  return connect_to(host, 6000 + number);
}

void x11_input_open(void)
{
  int remote_id = (int)packet_get_int();
  char *originator = get_originator();
  debug("Received X11 open request.");
  int sock = -1;
  if (!x11_forwarding_permitted) {
    error("Warning: Server attempted X11 forwarding without client request");
    error("Warning: This is a probable break-in attempt (compromised server?)");
  } else {
    sock = connect_local_display();
  }
  if (sock < 0) {
    xfree(originator);
    debug("Failed...");
    send_open_failure(remote_id);
    return;
  }
  set_nonblocking(sock);
  // With a fake cookie in place the channel starts as CHANNEL_X11_OPEN, the state
  // channel_x11_check turns into CHANNEL_OPEN once the client's first bytes have passed. Without
  // one there is nothing to compare.
  int id = channel_allocate(x11_fake_data ? CHANNEL_X11_OPEN : CHANNEL_OPEN, sock, originator);
  channels[id].is_x_connection = 1;
  channels[id].remote_id = remote_id;
  debug("Sending open confirmation to the remote host.");
  send_open_confirmation(remote_id, id);
}

void auth_input_open_request(void)
{
  int remote_id = (int)packet_get_int();
  if (!auth_forwarding_permitted) {
    error("Warning: Server attempted agent forwarding without client request");
    error("Warning: This is a probable break-in attempt (compromised server?)");
    send_open_failure(remote_id);
    return;
  }
  int sock = kerwin_get_authentication_connection_fd();
  if (sock < 0) {
    send_open_failure(remote_id);
    return;
  }
  debug("Forwarding authentication connection.");
  set_nonblocking(sock);
  int id = channel_allocate(CHANNEL_OPEN, sock, xstrdup("authentication agent connection"));
  channels[id].remote_id = remote_id;
  send_open_confirmation(remote_id, id);
}

// ---------------------------------------------------------------- set-up

void channel_request_local_forwarding(int port, const char *host, int host_port,
                                      int gateway_ports)
{
  // The host is kept in the channel's path, and a name cut short there would later be sent to the
  // peer as a different target. The steps below rely on packet_disconnect not returning.
  if (strlen(host) >= CHANNEL_PATH_SIZE)
    packet_disconnect("Forward host name too long.");
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0)
    packet_disconnect("socket: %.100s", strerror(errno));
  set_nonblocking(sock);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(gateway_ports ? INADDR_ANY : INADDR_LOOPBACK);
  sin.sin_port = htons((uint16_t)port);
  // A port the socket cannot take would land on another one.
  if (port < 1 || port > 65535) {
    close(sock);
    packet_disconnect("bind: %.100s", strerror(EINVAL));
  }
  if (bind(sock, (struct sockaddr *)&sin, sizeof(sin)) < 0)
    packet_disconnect("bind: %.100s", strerror(errno));
  if (listen(sock, 5) < 0)
    packet_disconnect("listen: %.100s", strerror(errno));
  int id = channel_allocate(CHANNEL_PORT_LISTENER, sock, xstrdup("port listener"));
  Channel *c = &channels[id];
  snprintf(c->path, sizeof(c->path), "%s", host);
  c->host_port = host_port;
  c->listening_port = port;
}

// Asks the peer to listen on port and to send its connections back to us. The answer is read right
// here, so packet_write_wait must flush the request first or both ends would wait for each other.
void channel_request_remote_forwarding(int port, const char *host, int host_port)
{
  packet_start(SSH_CMSG_PORT_FORWARD_REQUEST);
  packet_put_int((uint32_t)port);
  packet_put_string(host, strlen(host));
  packet_put_int((uint32_t)host_port);
  packet_send();
  packet_write_wait();
  int type = packet_read();
  if (type == SSH_SMSG_FAILURE) {
    debug("Remote end denied port forwarding to %d:%.50s:%d", port, host, host_port);
    return;
  }
  if (type != SSH_SMSG_SUCCESS)
    packet_disconnect("Protocol error: expected packet type %d, got %d", SSH_SMSG_SUCCESS, type);
  // A destination is recorded after the peer's success reply, so a denied request leaves no
  // permission behind. The table holds 100 entries, and the next one ends the program.
  if (num_permitted_opens >= MAX_PERMITTED_OPENS)
    fatal("channel_request_remote_forwarding: too many forwards");
  permitted_opens[num_permitted_opens].host = xstrdup(host);
  permitted_opens[num_permitted_opens].port = host_port;
  num_permitted_opens++;
}

void channel_input_port_forward_request(int is_root)
{
  int port = (int)packet_get_int();
  char *host = get_forward_host();
  int host_port = (int)packet_get_int();
  // Ports below 1024 are reserved for root, whose requests skip this test and meet the plain range
  // check below. Zero and numbers that the cast turned negative fail there too.
  if ((port < 1024 || port > 65535) && !is_root)
    packet_disconnect("Requested forwarding of port %d but user is not root.", port);
  if (port < 1 || port > 65535)
    packet_disconnect("Requested forwarding of bad port %d.", port);
  channel_request_local_forwarding(port, host, host_port, 1);
  xfree(host);
}

// Listens for X11 clients on the first free TCP port from 6000 + x11_display_offset on, and
// returns the matching DISPLAY value as a heap string, or NULL on failure. Display 10 and screen 0
// on host "hub" give port 6010 and "hub:10.0".
char *x11_create_display_inet(int screen)
{
  int number = x11_display_offset < 0 ? 0 : x11_display_offset;
  int sock = -1;
  // A socket whose bind failed is closed and replaced, and the number goes up to 999. If the loop
  // runs out, or the offset already was 1000 or more, number tells so and no socket is left open.
  for (; number < 1000; number++) {
    sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
      error("socket: %.100s", strerror(errno));
      return NULL;
    }
    set_nonblocking(sock);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons((uint16_t)(6000 + number));
    if (bind(sock, (struct sockaddr *)&sin, sizeof(sin)) == 0)
      break;
    debug("bind port %d: %.100s", 6000 + number, strerror(errno));
    close(sock);
  }
  if (number >= 1000) {
    error("Failed to allocate internet-domain X11 display socket.");
    return NULL;
  }
  if (listen(sock, 5) < 0) {
    error("listen: %.100s", strerror(errno));
    close(sock);
    return NULL;
  }
  char hostname[257];
  if (gethostname(hostname, sizeof(hostname)) < 0)
    fatal("gethostname: %.100s", strerror(errno));
  hostname[sizeof(hostname) - 1] = '\0';
  char display[512];
  snprintf(display, sizeof(display), "%.400s:%d.%d", hostname, number, screen);
  channel_allocate(CHANNEL_X11_LISTENER, sock, xstrdup("X11 inet listener"));
  return xstrdup(display);
}

static int hex_value(int c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  c = tolower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Asks the server for X11 forwarding with a random cookie in place of the real one. The server
// sees just the substitute, and channel_x11_check puts the real cookie in when a client presents
// it. data is the real cookie in hex.
void x11_request_forwarding_with_spoofing(RandomState *state, const char *proto,
                                          const char *data)
{
  int screen = 0;
  const char *cp = getenv("DISPLAY");
  // The dot is searched after the colon, so dots in the host name do not count: "a.b:10.1" gives
  // screen 1, and a value without a screen part gives 0.
  if (cp)
    cp = strchr(cp, ':');
  if (cp)
    cp = strchr(cp, '.');
  if (cp)
    screen = atoi(cp + 1);

  // Two hex digits make a byte, so 32 digits give a 16-byte cookie. The extra byte keeps the
  // allocation from being empty when len is 0.
  unsigned int len = (unsigned int)strlen(data) / 2;
  unsigned char *real = (unsigned char *)xmalloc(len + 1);
  for (unsigned int i = 0; i < len; i++) {
    int hi = hex_value((unsigned char)data[2 * i]), lo = hex_value((unsigned char)data[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The cookie is a secret even when it is malformed: only its shape
      // is shown.
      char shown[101];
      snprintf(shown, sizeof(shown), "%.100s", data);
      for (char *p = shown; *p; p++)
        if (hex_value((unsigned char)*p) >= 0)
          *p = '*';
      xfree_wipe(real, len + 1);
      fatal("x11_request_forwarding: bad authentication data: %.100s", shown);
    }
    real[i] = (unsigned char)(hi * 16 + lo);
  }
  x11_saved_proto = xstrdup(proto);
  x11_saved_data = real;
  x11_saved_data_len = len;
  x11_fake_data = (unsigned char *)xmalloc(len + 1);
  for (unsigned int i = 0; i < len; i++)
    x11_fake_data[i] = (unsigned char)random_get_byte(state);
  x11_fake_data_len = len;

  char *hex = (char *)xmalloc(2 * len + 1);
  for (unsigned int i = 0; i < len; i++)
    snprintf(hex + 2 * i, 3, "%02x", x11_fake_data[i]);
  hex[2 * len] = '\0';
  packet_start(SSH_CMSG_X11_REQUEST_FORWARDING);
  packet_put_string(proto, strlen(proto));
  packet_put_string(hex, 2 * len);
  packet_put_int((uint32_t)screen);
  packet_send();
  packet_write_wait();
  xfree_wipe(hex, 2 * len + 1);
  // The server's answer is not read here, so this flag says that forwarding was asked for, which
  // is what x11_input_open tests.
  x11_forwarding_permitted = 1;
}

void auth_request_forwarding(void)
{
  packet_start(SSH_CMSG_AGENT_REQUEST_FORWARDING);
  packet_send();
  packet_write_wait();
  auth_forwarding_permitted = 1;
}

// ---------------------------------------------------------------- agent socket

const char *auth_get_socket_name(void)
{
  return channel_forwarded_auth_socket_name;
}

int auth_get_fd(void)
{
  return -1;
}

static void auth_delete_socket_cleanup(void *)
{
  auth_delete_socket();
}

// Can be called at any stage, or twice: each part tests its own variable and resets it. The socket
// goes first because rmdir takes just an empty directory; if another session of the same user
// still has its socket there, the directory stays.
void auth_delete_socket(void)
{
  if (channel_forwarded_auth_socket_name) {
    const char *base = strrchr(channel_forwarded_auth_socket_name, '/');
    base = base ? base + 1 : channel_forwarded_auth_socket_name;
    if (auth_socket_dir_fd >= 0)
      unlinkat(auth_socket_dir_fd, base, 0);
    xfree(channel_forwarded_auth_socket_name);
    channel_forwarded_auth_socket_name = NULL;
  }
  if (auth_socket_dir_fd >= 0) {
    close(auth_socket_dir_fd);
    auth_socket_dir_fd = -1;
  }
  if (channel_forwarded_auth_socket_dir_name) {
    if (chdir("/") < 0)
      debug("chdir /: %.100s", strerror(errno));
    rmdir(channel_forwarded_auth_socket_dir_name);
    xfree(channel_forwarded_auth_socket_dir_name);
    channel_forwarded_auth_socket_dir_name = NULL;
  }
}

// A refusal of agent forwarding, told to the client.
static int auth_refuse(const char *disabled)
{
  packet_send_debug("%s", disabled);
  if (auth_socket_dir_fd >= 0) {
    close(auth_socket_dir_fd);
    auth_socket_dir_fd = -1;
  }
  return 0;
}

static const char *fowarding_disabled = "* Remote error: Authentication fowarding disabled.";

// Sets up the agent socket in a directory under /tmp named after the user. It returns 1 once a
// listener channel exists and 0 when a check on the directories fails, and then the session goes
// on without agent forwarding. Failures from socket creation on end the session.
int auth_input_request_forwarding(struct passwd *pw)
{
  if (auth_forwarding_requested)
    fatal("Protocol error: authentication forwarding requested twice.");
  auth_forwarding_requested = 1;

  char dir[100];
  snprintf(dir, sizeof(dir), "/tmp/kerwin-%.50s", pw->pw_name);
  // A bare file name, used relative to the directory after chdir. The process id keeps the
  // sessions that share a user's directory apart.
  char sockname[64];
  snprintf(sockname, sizeof(sockname), "kerwin-%d-agent", (int)getpid());
  channel_forwarded_auth_socket_dir_name = xstrdup(dir);
  // Registered before anything is created, so a fatal exit at a later step still removes what
  // exists by then.
  fatal_add_cleanup(auth_delete_socket_cleanup, NULL);

  const char *last = strrchr(dir, '/');
  if (last == NULL || last == dir) {
    packet_send_debug("* Remote error: Invalid KERWIN_AGENT_SOCKET_DIR '%.100s', it should contain at least one /.",
                      dir);
    return auth_refuse(fowarding_disabled);
  }
  char parent[100];
  snprintf(parent, sizeof(parent), "%.*s", (int)(last - dir), dir);
  struct stat parent_st;
  if (stat(parent, &parent_st) < 0) {
    packet_send_debug("* Remote error: Agent parent directory '%.100s' stat failed: %.100s", parent,
                      strerror(errno));
    return auth_refuse(fowarding_disabled);
  }

  int made = 0;
  struct stat dir_st;
  // lstat reports a symbolic link as itself, so a link under this name fails S_ISDIR below. A
  // directory already there must belong to the user and give group and others nothing: 0700 & 077
  // is 0, while 0750 & 077 leaves 050 and is refused.
  if (lstat(dir, &dir_st) < 0) {
    if (errno != ENOENT) {
      packet_send_debug("* Remote error: stat of agent directory '%.100s' failed: %.100s", dir,
                        strerror(errno));
      return auth_refuse(fowarding_disabled);
    }
    if (mkdir(dir, 0700) < 0 || lstat(dir, &dir_st) < 0) {
      packet_send_debug("* Remote error: Agent directory '%.100s' mkdir failed: %.100s", dir,
                        strerror(errno));
      return auth_refuse(fowarding_disabled);
    }
    made = 1;
  } else if (!S_ISDIR(dir_st.st_mode) || dir_st.st_uid != pw->pw_uid ||
             (dir_st.st_mode & 077) != 0) {
    packet_send_debug("* Remote error: Agent socket creation:Bad modes/owner for directory '%.100s' (modes are %o, should be 040700)",
                      dir, (unsigned int)dir_st.st_mode);
    return auth_refuse(fowarding_disabled);
  }

  struct stat st;
  if (chdir(dir) < 0) {
    packet_send_debug("* Remote error: Agent socket creation: chdir to '%.100s' failed: %.100s",
                      dir, strerror(errno));
    return auth_refuse(fowarding_disabled);
  }
  if (stat(".", &st) < 0) {
    packet_send_debug("* Remote error: stat '.' failed after chdir to '%.100s': %.100s", dir,
                      strerror(errno));
    return auth_refuse(fowarding_disabled);
  }
  // chdir follows links, and the name may have been replaced since lstat. Equal device and inode
  // numbers show that the process stands in the very directory that was examined.
  if (st.st_dev != dir_st.st_dev || st.st_ino != dir_st.st_ino) {
    packet_send_debug("* Remote error: Agent socket creation: wrong directory after chdir");
    return auth_refuse(fowarding_disabled);
  }
  auth_socket_dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (stat("..", &st) < 0) {
    packet_send_debug("* Remote error: Agent socket directory stat '..' failed: %.100s",
                      strerror(errno));
    return auth_refuse(fowarding_disabled);
  }
  // In a writable parent without the sticky bit, other users could rename or delete the directory
  // and put their own in its place.
  if (!(st.st_mode & S_ISVTX)) {
    packet_send_debug("* Remote error: Agent socket creation: Directory '%.100s/..' is not sticky, mode is %o, should be 041777",
                      dir, (unsigned int)st.st_mode);
    return auth_refuse("* Remote error: Authentication forwarding disabled.");
  }
  if (st.st_dev != parent_st.st_dev || st.st_ino != parent_st.st_ino) {
    packet_send_debug("* Remote error: Agent socket creation: wrong parent directory after chdir (last component of socket name is symlink?)");
    return auth_refuse(fowarding_disabled);
  }
  if (auth_socket_dir_fd < 0) {
    packet_send_debug("* Remote error: Agent socket creation: open '.' failed: %.100s",
                      strerror(errno));
    return auth_refuse(fowarding_disabled);
  }

  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0)
    packet_disconnect("Agent socket creation failed: %.100s", strerror(errno));
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // Binding the bare name puts the socket in the verified directory, whatever the full path means
  // by now.
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sockname);
  // A mask of 0555 leaves 0222 of 0777: write permission, which connecting to a unix socket needs
  // on Linux. Who can reach the socket is decided by the directory, closed to group and others.
  // The mask applies to the whole process and is put back at once.
  mode_t saved_umask = umask(0555);
  int bound = bind(sock, (struct sockaddr *)&addr, sizeof(addr));
  umask(saved_umask);
  if (bound < 0)
    packet_disconnect("Agent socket bind failed: %.100s", strerror(errno));
  char path[CHANNEL_PATH_SIZE];
  snprintf(path, sizeof(path), "%s/%s", dir, sockname);
  // Recorded after bind has succeeded, so the cleanup does not unlink a file this process did not
  // create.
  channel_forwarded_auth_socket_name = xstrdup(path);
  // A new directory belongs to whoever runs this process and is given to the user; one that
  // existed has already passed the owner test. fchown acts on the open descriptor, not on the
  // name.
  if (made && fchown(auth_socket_dir_fd, pw->pw_uid, pw->pw_gid) < 0)
    packet_disconnect("Agent socket directory chown failed: %.100s", strerror(errno));
  if (listen(sock, 5) < 0)
    packet_disconnect("Agent socket listen failed: %.100s", strerror(errno));
  int id = channel_allocate(CHANNEL_AUTH_SOCKET, sock, xstrdup("auth socket"));
  snprintf(channels[id].path, sizeof(channels[id].path), "%s", path);
  return 1;
}
