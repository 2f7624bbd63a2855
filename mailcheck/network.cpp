// The network mailboxes: POP3 and IMAP4, one short dialogue per check.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <initializer_list>

#include "orlet.h"

// Checks a POP3 or IMAP4 mailbox and fetches its header rows over blocking sockets. Each check or
// fetch opens its own connection, logs in through a helper, sends one command at a time, reads the
// answer line by line and closes again. The entry points turn the login result into a return code
// and a value for the record's count. Reply lines sit in one shared buffer that the next read
// overwrites, so a line must be used or copied first. The POP3 check also remembers the unique ids
// of its last full listing.
int pop3_port = 110;
int imap4_port = 143;
int socket_timeout = 60;

namespace {

#define REPLY_MAX 1023
#define CREDENTIAL_MAX 32
#define UID_MAX 127

char replyBuffer[REPLY_MAX + 1];

char pop3Previous[MAX_HEADERS][UID_MAX + 1];
int pop3PreviousCount = 0;

struct ErrorText {
  int code;
  const char *text;
};

const ErrorText socketErrors[] = {
    {EPROTONOSUPPORT, N_("The  protocol type or the specified protocol is not supported within this domain.\n")},
    {ENFILE, N_("Not enough kernel memory to allocate a new socket structure.\n")},
    {EMFILE, N_("Process file table overflow.\n")},
    {EACCES, N_("Permission to create a socket of the specified type and/or protocol is denied.\n")},
    {ENOBUFS, N_("Insufficient memory is available.  The socket  cannot be created until sufficient resources are freed.\n")},
    {ENOMEM, N_("Insufficient memory is available.  The socket  cannot be created until sufficient resources are freed.\n")},
    {EINVAL, N_("Unknown protocol, or protocol family not available.\n")},
    {0, N_("Unknown socket error.\n")},
};

const ErrorText lookupErrors[] = {
    {HOST_NOT_FOUND, N_("The specified host is unknown.\n")},
    {TRY_AGAIN, N_("A temporary error occurred on an authoritative name server. Try again later.\n")},
    {NO_RECOVERY, N_("A non-recoverable name server error occurred.\n")},
    {NO_ADDRESS, N_("The requested name is valid but does not have an IP address.\n")},
    {0, N_("Unknown gethostbyname error.\n")},
};

const ErrorText connectErrors[] = {
    {EPERM, N_("Connection request failed because of a local firewall rule.\n")},
    {EACCES, N_("Connection request failed because of a local firewall rule.\n")},
    {EBADF, N_("The file descriptor is not a valid index in the descriptor table.\n")},
    {EFAULT, N_("The socket structure address is outside the user's address space.\n")},
    {ENOTSOCK, N_("The file descriptor is not associated with a socket.\n")},
    {EISCONN, N_("The socket is already connected.\n")},
    {ECONNREFUSED, N_("No one listening on the remote address.\n")},
    {ETIMEDOUT, N_("Timeout while attempting connection.\n")},
    {ENETUNREACH, N_("Network is unreachable.\n")},
    {EADDRINUSE, N_("Local address is already in use.\n")},
    {EINPROGRESS, N_("The  socket is non-blocking and the connection cannot be completed immediately.\n")},
    {EALREADY, N_("The socket is non-blocking and a previous connection attempt has not yet been completed.\n")},
    {EAGAIN, N_("No more free local ports or insufficient entries in the routing cache.\n")},
    {EAFNOSUPPORT, N_("The passed address didn't have the correct address family in its sa_family field.\n")},
    {0, N_("Unknown connect error.\n")},
};

template <size_t N>
void warnError(const ErrorText (&table)[N], int code) {
  // Starts at the last row, so a code missing from the table gets the general text.
  const ErrorText *row = &table[N - 1];
  for (const ErrorText &e : table)
    if (e.code == code && e.code != 0) {
      row = &e;
      break;
    }
  orlet_warning("%s", _(row->text));
}

bool begins(const char *line, const char *prefix) {
  return line && strncmp(line, prefix, strlen(prefix)) == 0;
}

// The reply shown in a step's warning; the connection may have ended.
const char *shown(const char *line) {
  return line ? line : _("(connection closed)\n");
}

// A copy of a reply line without the carriage return before its line
// feed, so that header values do not end in one.
void chompCR(const char *line, char *out, size_t size) {
  // out needs the size of the reply buffer to hold any line whole. "Date: x\r\n" becomes "Date:
  // x\n"; a line without a line feed just loses its last carriage return.
  snprintf(out, size, "%s", line);
  size_t n = strlen(out);
  if (n >= 2 && out[n - 2] == '\r' && out[n - 1] == '\n') {
    out[n - 2] = '\n';
    out[n - 1] = '\0';
  } else if (n >= 1 && out[n - 1] == '\r') {
    out[n - 1] = '\0';
  }
}

// The user name and password go into one command line each: a line
// break in the part that is sent would start another command.
bool credentialsSafe(const MailboxRecord *record) {
  for (const char *s : {record->user, record->password}) {
    for (int i = 0; s && s[i] && i < CREDENTIAL_MAX; i++)
      if (s[i] == '\r' || s[i] == '\n')
        return false;
  }
  return true;
}

// Appends to out an IMAP quoted string of the first 32 characters of s;
// out has room for 2 * 32 + 2 more characters and the NUL.
void appendImapQuoted(char *out, const char *s) {
  char *p = out + strlen(out);
  *p++ = '"';
  // a"b becomes "a\"b". With all 32 characters escaped the result is 66 characters, which is what
  // the caller's buffer allows for.
  for (int i = 0; s && s[i] && i < CREDENTIAL_MAX; i++) {
    if (s[i] == '"' || s[i] == '\\')
      *p++ = '\\';
    *p++ = s[i];
  }
  *p++ = '"';
  *p = '\0';
}

// Separates failures by what happens to count: the checks and IMAP4_getheaders keep it after
// LOGIN_NO_GREETING and set it to -1 after the other failures; POP3_getheaders keeps it only after
// LOGIN_NO_CONNECTION.
enum LoginResult { LOGIN_OK, LOGIN_NO_CONNECTION, LOGIN_NO_GREETING, LOGIN_REFUSED };

// Connects and logs in. On LOGIN_OK *fd holds the connection; on every
// other result the connection is closed.
LoginResult pop3Login(MailboxRecord *record, int *fd) {
  if (!credentialsSafe(record)) {
    orlet_warning("%s", _("The user name or the password holds a line break.\n"));
    return LOGIN_REFUSED;
  }
  *fd = socket_open(record->address, pop3_port);
  if (*fd < 0) {
    orlet_warning("%s", _("Cannot connect to server.\n"));
    return LOGIN_NO_CONNECTION;
  }
  char *line = socket_read(*fd);
  if (!begins(line, "+OK")) {
    // The warning comes before socket_close because line points into the shared buffer, which the
    // draining reads there overwrite.
    orlet_warning(_("Cannot initiate authorization state: %s\n"), shown(line));
    socket_close(*fd);
    return LOGIN_NO_GREETING;
  }
  char command[64];
  snprintf(command, sizeof command, "USER %.32s\r\n", record->user);
  socket_write(*fd, command);
  line = socket_read(*fd);
  if (!begins(line, "+OK")) {
    orlet_warning(_("Cannot identify user: %s\n"), shown(line));
    socket_close(*fd);
    return LOGIN_REFUSED;
  }
  snprintf(command, sizeof command, "PASS %.32s\r\n", record->password);
  socket_write(*fd, command);
  explicit_bzero(command, sizeof command);
  line = socket_read(*fd);
  if (!begins(line, "+OK")) {
    orlet_warning(_("Cannot authenticate user: %s\n"), shown(line));
    socket_close(*fd);
    return LOGIN_REFUSED;
  }
  return LOGIN_OK;
}

void pop3Quit(int fd) {
  socket_write(fd, "QUIT\r\n");
  socket_read(fd);
  socket_close(fd);
}

// State of a selected INBOX: unseen is the sequence number of the first unseen message, not a
// count, and 0 when the server names none; total is the number of messages. fd is usable only
// after LOGIN_OK.
struct ImapSession {
  int fd;
  int unseen;
  int total;
};

LoginResult imapLoginSelect(MailboxRecord *record, ImapSession *s) {
  s->unseen = 0;
  s->total = 0;
  if (!credentialsSafe(record)) {
    orlet_warning("%s", _("The user name or the password holds a line break.\n"));
    return LOGIN_REFUSED;
  }
  s->fd = socket_open(record->address, imap4_port);
  if (s->fd < 0) {
    orlet_warning("%s", _("Cannot connect to server.\n"));
    return LOGIN_NO_CONNECTION;
  }
  char *line = socket_read(s->fd);
  if (!begins(line, "* OK")) {
    orlet_warning(_("Cannot initiate authorization state: %s\n"), shown(line));
    socket_close(s->fd);
    return LOGIN_NO_GREETING;
  }
  // Quoted, so that a space or a quote in the password does not break the
  // command.
  // Built in place, so that no copy of the password is left behind.
  char login[16 + 2 * (2 * CREDENTIAL_MAX + 2) + 4] = "A001 LOGIN ";
  appendImapQuoted(login, record->user);
  strcat(login, " ");
  appendImapQuoted(login, record->password);
  strcat(login, "\r\n");
  socket_write(s->fd, login);
  explicit_bzero(login, sizeof login);
  // Untagged data may come before the tagged answer.
  do
    line = socket_read(s->fd);
  while (begins(line, "* "));
  if (!begins(line, "A001 OK")) {
    orlet_warning(_("Cannot identify user: %s\n"), shown(line));
    socket_close(s->fd);
    return LOGIN_REFUSED;
  }
  socket_write(s->fd, "A002 SELECT INBOX\r\n");
  // Reads the untagged lines up to the tagged answer. For example, "* 6 EXISTS" sets total to 6
  // and "* OK [UNSEEN 4]" sets unseen to 4; lines that do not fit leave both alone.
  for (;;) {
    line = socket_read(s->fd);
    if (!line || begins(line, "A002"))
      break;
    if (strstr(line, "* OK [UNSEEN"))
      sscanf(line, "* OK [UNSEEN %d] %*s", &s->unseen);
    if (strstr(line, "EXISTS"))
      sscanf(line, "* %d EXISTS %*s", &s->total);
  }
  if (!begins(line, "A002 OK")) {
    orlet_warning(_("Cannot select INBOX : %s\n"), shown(line));
    socket_close(s->fd);
    return LOGIN_NO_GREETING;  // the count is left as it was
  }
  // A negative unseen would otherwise count as new mail and start the fetch loop below 1.
  if (s->unseen < 0)
    s->unseen = 0;
  if (s->total < 0)
    s->total = 0;
  return LOGIN_OK;
}

// The header rules of the network builders, on a line without its CR.
void takeHeaderLine(const char *line, HeaderValues *v, bool taken[3]) {
  // The first match of each header wins. A folded continuation line starts with a blank, matches
  // no prefix and is dropped.
  if (!taken[0] && begins(line, "From: ")) {
    setHeaderValue(v->from, line + 6);
    taken[0] = true;
  } else if (!taken[1] && begins(line, "Subject: ") && strlen(line) > 10) {
    // "Subject: " and its line feed make 10 characters, so an empty subject fails the length test
    // and leaves the default value.
    setHeaderValue(v->subject, line + 9);
    taken[1] = true;
  } else if (!taken[2] && begins(line, "Date: ")) {
    setHeaderValue(v->date, line + 6);
    taken[2] = true;
  }
}

}  // namespace

void POP3_reset_state(void) {
  pop3PreviousCount = 0;
}

// Returns a connected IPv4 socket, which the caller ends with socket_close, or -1 after a warning
// with nothing left open. A numeric address is taken directly; anything else needs a name lookup.
int socket_open(const char *host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    warnError(socketErrors, errno);
    return -1;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (!inet_aton(host, &sa.sin_addr)) {
    struct hostent *he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || he->h_length != 4 || !he->h_addr_list[0]) {
      // The copy below takes exactly four address bytes. When a lookup succeeds without a usable
      // IPv4 address, h_errno holds no reason, so NO_ADDRESS stands in.
      warnError(lookupErrors, he ? NO_ADDRESS : h_errno);
      close(fd);
      return -1;
    }
    memcpy(&sa.sin_addr, he->h_addr_list[0], 4);
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
    warnError(connectErrors, errno);
    close(fd);
    return -1;
  }
  // A server that stops answering ends the dialogue instead of holding
  // the applet.
  if (socket_timeout > 0) {
    struct timeval tv = {socket_timeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

int socket_write(int fd, const char *text) {
  size_t len = strlen(text);
  size_t done = 0;
  while (done < len) {
    // No SIGPIPE when the server has gone: the write just fails.
    ssize_t n = send(fd, text + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      orlet_warning("%s", _("Problem occured while writing to the socket.\n"));
      return -1;
    }
    done += (size_t)n;
  }
  return 0;
}

// Returns the next line with its line feed, or null when the connection ends, fails or times out;
// a partial line is then lost. Reading one byte at a time takes nothing past the line feed, so no
// leftovers need keeping between calls.
char *socket_read(int fd) {
  size_t n = 0;
  while (n < REPLY_MAX) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return nullptr;
    replyBuffer[n++] = c;
    if (c == '\n') {
      replyBuffer[n] = '\0';
      return replyBuffer;
    }
  }
  // After 1023 bytes without a line feed the piece is returned as it is, and the next call goes on
  // with the rest of the same line.
  replyBuffer[n] = '\0';
  orlet_warning("%s", _("Buffer overflow.\n"));
  return replyBuffer;
}

// Drains what has already arrived and then closes, since closing a TCP socket with unread data can
// reset the connection. In non-blocking mode the first read that finds nothing ends the loop.
void socket_close(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // A server that keeps sending does not keep us here.
  for (int lines = 0; lines < 1000 && socket_read(fd); lines++) {
  }
  close(fd);
}

// Compares the server's unique ids with those of the last complete check and sets count to the
// number of ids read, at most 100. A failure before the listing ends leaves the remembered ids
// alone, so new mail is still noticed at the next good check.
int POP3_checkmail(MailboxRecord *record) {
  int fd = -1;
  switch (pop3Login(record, &fd)) {
    case LOGIN_OK:
      break;
    case LOGIN_NO_GREETING:
      return CHECK_ERROR;
    default:
      record->count = -1;
      return CHECK_ERROR;
  }
  socket_write(fd, "UIDL\r\n");
  char *line = socket_read(fd);
  if (!begins(line, "+OK")) {
    orlet_warning(_("Cannot retrieve unique-id listings: %s\n"), shown(line));
    socket_close(fd);
    return CHECK_ERROR;
  }
  static char ids[MAX_HEADERS][UID_MAX + 1];
  int n = 0;
  for (;;) {
    line = socket_read(fd);
    if (!line) {
      orlet_warning(_("Cannot retrieve unique-id listings: %s\n"), shown(line));
      socket_close(fd);
      return CHECK_ERROR;
    }
    if (line[0] == '.')
      break;
    int number;
    char id[UID_MAX + 1];
    // Past 100 ids the lines are still read but not kept, so that the reply is used up before
    // QUIT. The width 127 leaves room for the NUL in id.
    if (n < MAX_HEADERS && sscanf(line, "%d %127s", &number, id) == 2) {
      memcpy(ids[n], id, sizeof id);
      n++;
    }
  }
  int result = n > 0 ? CHECK_UNCHANGED : CHECK_EMPTY;
  // One unknown id is enough: with a and b remembered, b and c give CHECK_NEW, while b alone gives
  // CHECK_UNCHANGED, as removals do not count.
  for (int i = 0; i < n && result != CHECK_NEW; i++) {
    bool seen = false;
    for (int j = 0; j < pop3PreviousCount && !seen; j++)
      seen = strcmp(ids[i], pop3Previous[j]) == 0;
    if (!seen)
      result = CHECK_NEW;
  }
  record->count = n;
  pop3Quit(fd);
  memcpy(pop3Previous, ids, sizeof ids[0] * (size_t)n);
  pop3PreviousCount = n;
  return result;
}

// Rebuilds the header rows from message 1 up, returning 0 or -1. The old rows go first, so after a
// failure the list is empty.
int POP3_getheaders(MailboxRecord *record) {
  releaseHeaders(record);
  int fd = -1;
  switch (pop3Login(record, &fd)) {
    case LOGIN_OK:
      break;
    case LOGIN_NO_CONNECTION:
      return -1;
    default:
      record->count = -1;
      return -1;
  }
  socket_write(fd, "STAT\r\n");
  char *line = socket_read(fd);
  if (!begins(line, "+OK")) {
    orlet_warning(_("Cannot get message number: %s\n"), shown(line));
    socket_close(fd);
    record->count = -1;
    return -1;
  }
  int total = 0;
  sscanf(line, "+OK %d", &total);
  if (total > MAX_HEADERS)
    total = MAX_HEADERS;
  int rows = 0;
  for (int n = 1; n <= total; n++) {
    char command[32];
    snprintf(command, sizeof command, "TOP %d 0\r\n", n);
    socket_write(fd, command);
    line = socket_read(fd);
    bool ok = begins(line, "+OK");
    HeaderValues v;
    resetHeaderValues(&v);
    bool taken[3] = {false, false, false};
    while (ok) {
      line = socket_read(fd);
      if (!line)
        ok = false;
      else if (line[0] == '.')
        break;
      else {
        char clean[REPLY_MAX + 1];
        chompCR(line, clean, sizeof clean);
        takeHeaderLine(clean, &v, taken);
      }
    }
    if (!ok) {
      orlet_warning(_("Cannot get message number: %s\n"), shown(line));
      socket_close(fd);
      releaseHeaders(record);
      record->count = -1;
      return -1;
    }
    appendHeaderRow(record, &rows, v.from, v.subject, v.date);
  }
  record->count = rows;
  pop3Quit(fd);
  return 0;
}

// Nothing is remembered between IMAP checks: CHECK_NEW comes back as long as the server names an
// unseen message, and CHECK_EMPTY is not used. count is a mere 1 or 0 here, not the number of
// messages.
int IMAP4_checkmail(MailboxRecord *record) {
  ImapSession s;
  switch (imapLoginSelect(record, &s)) {
    case LOGIN_OK:
      break;
    case LOGIN_NO_GREETING:
      return CHECK_ERROR;
    default:
      record->count = -1;
      return CHECK_ERROR;
  }
  int result;
  if (s.unseen != 0) {
    result = CHECK_NEW;
    record->count = 1;
  } else {
    result = CHECK_UNCHANGED;
    record->count = 0;
  }
  socket_write(s.fd, "A003 LOGOUT\r\n");
  socket_read(s.fd);
  socket_close(s.fd);
  return result;
}

// Lists messages from the first unseen one on, leaving out those flagged Seen or Deleted. Once
// logged in, a failure returns -1 without rows and leaves count alone; success sets it to the
// number of rows.
int IMAP4_getheaders(MailboxRecord *record) {
  releaseHeaders(record);
  ImapSession s;
  switch (imapLoginSelect(record, &s)) {
    case LOGIN_OK:
      break;
    case LOGIN_NO_GREETING:  // a refused greeting or select
      return -1;
    default:
      record->count = -1;
      return -1;
  }
  int rows = 0;
  // With unseen 4 and total 6 the loop asks for 4, 5 and 6; with nothing unseen it starts at 7 and
  // does not run.
  int first = s.unseen != 0 ? s.unseen : s.total + 1;
  for (int n = first; n <= s.total && rows < MAX_HEADERS; n++) {
    char command[96];
    // PEEK keeps the server from marking the message as seen. The tag can repeat because each
    // answer is read to its end before the next command.
    snprintf(command, sizeof command,
             "A003 FETCH %d (FLAGS BODY.PEEK[HEADER.FIELDS (DATE FROM SUBJECT)])\r\n", n);
    socket_write(s.fd, command);
    char *line = socket_read(s.fd);
    if (!line || begins(line, "A003 NO") || begins(line, "A003 BAD")) {
      socket_close(s.fd);
      releaseHeaders(record);
      return -1;
    }
    if (begins(line, "A003 "))  // nothing came back for this number
      continue;
    // The flags: between the second '(' and the next ')'.
    char flags[256] = "";
    // In "* 4 FETCH (FLAGS (\Seen) BODY..." the first parenthesis opens the whole answer and the
    // second the flags, giving "\Seen". Without a match flags stays empty and the message is
    // listed.
    const char *open1 = strchr(line, '(');
    const char *open2 = open1 ? strchr(open1 + 1, '(') : nullptr;
    const char *close = open2 ? strchr(open2 + 1, ')') : nullptr;
    if (close) {
      size_t len = (size_t)(close - open2 - 1);
      if (len > sizeof flags - 1)
        len = sizeof flags - 1;
      memcpy(flags, open2 + 1, len);
      flags[len] = '\0';
    }
    bool skip = strstr(flags, "Deleted") || strstr(flags, "Seen");
    HeaderValues v;
    resetHeaderValues(&v);
    bool taken[3] = {false, false, false};
    // The message ends with the tagged completion, which begins the line
    // (a header line that merely contains the tag does not end it).
    for (;;) {
      line = socket_read(s.fd);
      if (!line) {
        socket_close(s.fd);
        releaseHeaders(record);
        return -1;
      }
      if (begins(line, "A003 "))
        break;
      // Lines of a skipped message are still read, or they would be taken for the answer to the
      // next command.
      if (!skip) {
        char clean[REPLY_MAX + 1];
        chompCR(line, clean, sizeof clean);
        takeHeaderLine(clean, &v, taken);
      }
    }
    if (!skip)
      appendHeaderRow(record, &rows, v.from, v.subject, v.date);
  }
  record->count = rows;
  socket_write(s.fd, "A004 LOGOUT\r\n");
  socket_read(s.fd);
  socket_close(s.fd);
  return 0;
}
