// The peer of a connection: its checked host name, address and port.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "canohost.h"
#include "log.h"
#include "packet.h"
#include "xmalloc.h"

// Answers kept from the first lookup, so that later calls neither ask the name service again nor
// get a different result.
char *canonical_host_name = NULL;
char *canonical_host_ip = NULL;

// Returns a new string with the peer's host name, or its address in dotted form when the name
// cannot be confirmed, or "UNKNOWN" when there is no peer address. The IP options are checked in
// all of these cases.
char *get_remote_hostname(int socket)
{
  struct sockaddr_in from;
  socklen_t fromlen = sizeof(from);
  char name[255];
  memset(&from, 0, sizeof(from));

  if (getpeername(socket, (struct sockaddr *)&from, &fromlen) < 0) {
    error("getpeername failed: %.100s", strerror(errno));
    strcpy(name, "UNKNOWN");
    goto check_ip_options;
  }

  {
    struct hostent *hp = from.sin_family == AF_INET
                             ? gethostbyaddr((const char *)&from.sin_addr,
                                             sizeof(struct in_addr), AF_INET)
                             : NULL;
    if (hp == NULL) {
      snprintf(name, sizeof(name), "%s", inet_ntoa(from.sin_addr));
      log_msg("Could not reverse map address %.100s.", name);
      goto check_ip_options;
    }
    // Copied out at once, because the resolver reuses its static result when gethostbyname is
    // called below.
    snprintf(name, sizeof(name), "%s", hp->h_name);
    for (char *cp = name; *cp; cp++)
      *cp = (char)tolower((unsigned char)*cp);

    // The reverse entry counts only if it maps back to the address.
    hp = gethostbyname(name);
    // A name that does not resolve forward proves nothing, so the address takes its place.
    if (hp == NULL) {
      log_msg("reverse mapping checking gethostbyname for %.700s failed - POSSIBLE BREAKIN ATTEMPT!",
              name);
      snprintf(name, sizeof(name), "%s", inet_ntoa(from.sin_addr));
      goto check_ip_options;
    }
    int i;
    // Stops at the entry equal to the peer's address, or at the null that ends the list. A host
    // with several addresses passes if one of them matches.
    for (i = 0; hp->h_addr_list[i]; i++)
      if (hp->h_length == sizeof(from.sin_addr) &&
          memcmp(hp->h_addr_list[i], &from.sin_addr, sizeof(from.sin_addr)) == 0)
        break;
    if (hp->h_addr_list[i] == NULL) {
      log_msg("Address %.100s maps to %.600s, but this does not map back to the address - POSSIBLE BREAKIN ATTEMPT!",
              inet_ntoa(from.sin_addr), name);
      snprintf(name, sizeof(name), "%s", inet_ntoa(from.sin_addr));
    }
  }

check_ip_options:
  {
    // Source-routed connections are refused.
    unsigned char options[200];
    // Goes in as the room available and comes back as the bytes filled in; 0 means that no options
    // are set.
    socklen_t option_size = sizeof(options);
    struct protoent *ip = getprotobyname("ip");
    int ipproto = ip ? ip->p_proto : 0;
    if (getsockopt(socket, ipproto, IP_OPTIONS, options, &option_size) >= 0 &&
        option_size != 0) {
      // Each byte prints as a space and two hex digits, so bytes 83 07 become " 83 07". The last
      // place is for the NUL, which each step overwrites with the next space.
      char text[sizeof(options) * 3 + 1];
      char *ucp = text;
      for (socklen_t i = 0; i < option_size; i++, ucp += 3)
        snprintf(ucp, 4, " %2.2x", options[i]);
      log_msg("Connection from %.100s with IP options:%.800s",
              inet_ntoa(from.sin_addr), text);
      packet_disconnect("Connection from %.100s with IP options:%.800s",
                        inet_ntoa(from.sin_addr), text);
    }
  }
  return xstrdup(name);
}

// Input and output of the packet connection must be the same peer.
static int connection_is_one_peer(void)
{
  int in = packet_get_connection_in(), out = packet_get_connection_out();
  // One descriptor used both ways is accepted without asking for its peer.
  if (in == out)
    return 1;
  struct sockaddr_in a, b;
  socklen_t alen = sizeof(a), blen = sizeof(b);
  // Zeroed so that padding bytes compare equal in the memcmp, which covers the port as well as the
  // address.
  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  if (getpeername(in, (struct sockaddr *)&a, &alen) < 0 ||
      getpeername(out, (struct sockaddr *)&b, &blen) < 0)
    return 0;
  return a.sin_family == AF_INET && b.sin_family == AF_INET &&
         memcmp(&a, &b, sizeof(a)) == 0;
}

// The string belongs to the cache, so callers must not free it.
const char *get_canonical_hostname(void)
{
  if (canonical_host_name)
    return canonical_host_name;
  if (!connection_is_one_peer())
    canonical_host_name = xstrdup("UNKNOWN");
  else
    canonical_host_name = get_remote_hostname(packet_get_connection_in());
  return canonical_host_name;
}

const char *get_remote_ipaddr(void)
{
  if (canonical_host_ip)
    return canonical_host_ip;
  // Two different peers have no single address, and that answer is kept too.
  if (!connection_is_one_peer()) {
    canonical_host_ip = xstrdup("UNKNOWN");
    return canonical_host_ip;
  }
  struct sockaddr_in from;
  socklen_t fromlen = sizeof(from);
  memset(&from, 0, sizeof(from));
  if (getpeername(packet_get_connection_in(), (struct sockaddr *)&from, &fromlen) < 0) {
    error("getpeername failed: %.100s", strerror(errno));
    // Nothing is cached here, so a later call tries again; callers must be ready for NULL.
    return NULL;
  }
  // inet_ntoa returns a static buffer that its next call overwrites, hence the copy.
  canonical_host_ip = xstrdup(inet_ntoa(from.sin_addr));
  return canonical_host_ip;
}

int get_peer_port(int sock)
{
  struct sockaddr_in from;
  socklen_t fromlen = sizeof(from);
  memset(&from, 0, sizeof(from));
  if (getpeername(sock, (struct sockaddr *)&from, &fromlen) < 0) {
    error("getpeername failed: %.100s", strerror(errno));
    // Port 0 stands for a failed lookup.
    return 0;
  }
  // The port is stored in network byte order and is converted for the caller.
  return ntohs(from.sin_port);
}

int get_remote_port(void)
{
  // Without a single peer the result is 65535, which differs from the 0 of a failed lookup.
  if (!connection_is_one_peer())
    return 65535;
  return get_peer_port(packet_get_connection_in());
}
