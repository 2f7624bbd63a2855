/*
 * Plays the client side of protocol 1 over loopback, one step at a time. A connection goes through
 * the identification lines, the key exchange and the user name, then authentication requests, and
 * at last a session in which pump() moves data and handle_session_packet() collects the results in
 * session_. The socket passes to the packet layer at the key exchange. That layer, the channel
 * table and the client log belong to the process, so clients must be used one after another. A
 * lost connection is thrown as Disconnected, which pump_until() records instead of passing on.
 */
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "buffer.h"
#include "channels.h"
#include "harness.h"
#include "packet.h"
#include "xmalloc.h"

namespace kt {

namespace {

// Stops at 0 because poll() takes a negative timeout as a wait without end.
int millis_left(std::chrono::steady_clock::time_point end)
{
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
          .count();
  return left < 0 ? 0 : (int)left;
}

} // namespace

// Empty when fn returns normally. Other exceptions pass through.
std::string disconnect_reason(const std::function<void()> &fn)
{
  try {
    fn();
  } catch (const Disconnected &d) {
    return d.what();
  }
  return "";
}

// A connection from a port of its own below 1024 (the last one used may
// still be held by its old connection), or from any port.
static int connect_from(int port, bool privileged)
{
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With a privileged port this tries 1023 down to 600. Otherwise the lower bound is 1023 too, so
  // the body runs at most once and binds nothing.
  for (int local = 1023; local >= (privileged ? 600 : 1023); local--) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
      return -1;
    if (privileged) {
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      addr.sin_port = htons((uint16_t)local);
      if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        close(fd);
        continue;
      }
    }
    // The same address served for the local bind, so its port has to be set to the server's before
    // each connect.
    addr.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0)
      return fd;
    // A failed connect also moves on to the next local port, since the pair of ports may still be
    // taken by an old connection.
    close(fd);
  }
  return -1;
}

// Does not report a failure: the object then has no socket, and the caller has to ask before using
// it.
Client::Client(int port, bool privileged)
{
  client_log().clear();
  int fd = connect_from(port, privileged);
  if (fd < 0)
    return;
  struct sockaddr_in mine;
  socklen_t len = sizeof(mine);
  getsockname(fd, (struct sockaddr *)&mine, &len);
  local_port_ = ntohs(mine.sin_port);
  // The read loops rely on EAGAIN, so a read that finds nothing must return and not block past its
  // deadline.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
}

// Takes over a socket that is already connected. The destructor closes it, so the caller must not.
Client::Client(Adopt, int fd)
{
  client_log().clear();
  struct sockaddr_in mine;
  socklen_t len = sizeof(mine);
  getsockname(fd, (struct sockaddr *)&mine, &len);
  local_port_ = ntohs(mine.sin_port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
}

Client::~Client()
{
  // The channel table is the process's: the next client starts afresh.
  channel_stop_listening();
  for (int i = 0; i < channels_alloc; i++)
    if (channel_in_use(i))
      channel_free(i);
  // Once key_exchange() has handed the socket over, the packet layer does the closing; a direct
  // close is for a client that did not get that far.
  if (packet_open_)
    packet_close();
  else if (fd_ >= 0)
    close(fd_);
}

// Reads byte by byte, because anything taken beyond the newline would be lost to the packet layer.
// The newline is part of the result; a timeout, an end of file or an error gives what has come so
// far.
std::string Client::read_line()
{
  std::string line;
  // One deadline for the whole line, not a new one per byte.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, millis_left(end)) <= 0)
      return line;
    char c;
    ssize_t n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EAGAIN)
      continue;
    if (n != 1)
      return line;
    line += c;
    if (c == '\n')
      return line;
  }
}

// Goes on after partial writes and waits when the socket is full. Other errors end it silently,
// and the caller notices at the next read.
void Client::send_raw(const std::string &bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EAGAIN) {
      struct pollfd pfd = {fd_, POLLOUT, 0};
      poll(&pfd, 1, 1000);
      continue;
    }
    if (n <= 0)
      return;
    done += (size_t)n;
  }
}

std::string Client::exchange_idents(const std::string &ident)
{
  std::string line = read_line();
  send_raw(ident);
  return line;
}

// Returns the type of the next message, or 0 when the time runs out; a closed or broken connection
// throws. Pending output is flushed first, or the server might still be waiting for the request.
int Client::read_packet(int seconds)
{
  packet_write_wait();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Asked before the wait, as one read can bring several messages and poll() says nothing about
    // those already buffered.
    int type = packet_read_poll();
    if (type != SSH_MSG_NONE)
      return type;
    struct pollfd pfd = {fd_, POLLIN, 0};
    int r = poll(&pfd, 1, millis_left(end));
    if (r == 0)
      return 0;
    if (r < 0)
      continue;
    char buf[8192];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n == 0)
      throw Disconnected("Connection closed by remote host.");
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (n < 0)
      throw Disconnected(std::string("Read from socket failed: ") + strerror(errno));
    packet_process_incoming(buf, (unsigned int)n);
  }
}

// Discards what arrives until the connection ends. An error such as a reset counts as closed; a
// timeout gives false.
bool Client::wait_closed(int seconds)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, millis_left(end)) <= 0)
      return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EAGAIN)
      continue;
    if (n <= 0)
      return true;
  }
}

// Returns the server's verdict, or the unexpected type if the first message is not its public key.
// The fields are read in the order in which the message carries them.
int Client::key_exchange(const KexOptions &kex)
{
  if (!packet_open_) {
    packet_set_connection(fd_, fd_, &test_random());
    packet_open_ = true;
  }
  int type = read_packet();
  if (type != SSH_SMSG_PUBLIC_KEY)
    return type;
  unsigned char cookie[8];
  for (auto &c : cookie)
    c = (unsigned char)packet_get_char();
  RSAPublicKey server, host;
  mpz_init(server.e);
  mpz_init(server.n);
  mpz_init(host.e);
  mpz_init(host.n);
  server.bits = packet_get_int();
  packet_get_mp_int(server.e);
  packet_get_mp_int(server.n);
  host.bits = packet_get_int();
  packet_get_mp_int(host.e);
  packet_get_mp_int(host.n);
  server_flags = packet_get_int();
  packet_set_protocol_flags(server_flags);
  cipher_mask = packet_get_int();
  auth_mask = packet_get_int();
  server_key_bits = server.bits;
  host_key_bits = host.bits;
  // With a null buffer GMP allocates the text itself, so it must go back through GMP's own free
  // function, with its size including the final zero.
  char *n_text = mpz_get_str(nullptr, 10, server.n);
  server_key_n = n_text;
  void (*freefunc)(void *, size_t);
  mp_get_memory_functions(nullptr, nullptr, &freefunc);
  freefunc(n_text, strlen(n_text) + 1);

  // Needs both moduli, so it comes before the keys are cleared. The id goes into the session key
  // below and later into each challenge response.
  compute_session_id(session_id, cookie, host.bits, host.n, server.bits, server.n);
  unsigned char key[32];
  for (auto &c : key)
    c = (unsigned char)random_get_byte(&test_random());
  memcpy(session_key, key, sizeof(session_key));
  mpz_t key_int;
  mpz_init(key_int);
  if (kex.garbage_key) {
    mpz_set_ui(key_int, 12345);
  } else {
    unsigned char mixed[32];
    memcpy(mixed, key, 32);
    // Only the first 16 of the 32 bytes are mixed with the session id. The cipher later uses the
    // unmixed key, which the server gets by undoing this step.
    for (int i = 0; i < 16; i++)
      mixed[i] ^= session_id[i];
    mp_unlinearize_msb_first(key_int, mixed, 32);
    // The smaller key goes on first.
    if (mpz_cmp(server.n, host.n) < 0) {
      // RSA takes values below its modulus, so the result of the first encryption has to fit under
      // the modulus of the second.
      rsa_public_encrypt(key_int, key_int, &server, &test_random());
      rsa_public_encrypt(key_int, key_int, &host, &test_random());
    } else {
      rsa_public_encrypt(key_int, key_int, &host, &test_random());
      rsa_public_encrypt(key_int, key_int, &server, &test_random());
    }
  }
  rsa_clear_public_key(&server);
  rsa_clear_public_key(&host);

  packet_start(SSH_CMSG_SESSION_KEY);
  packet_put_char(kex.cipher);
  // For the wrong cookie, inverting the first byte is enough to make it differ.
  for (int i = 0; i < 8; i++)
    packet_put_char(kex.wrong_cookie && i == 0 ? cookie[i] ^ 0xff : cookie[i]);
  packet_put_mp_int(key_int);
  packet_put_int(kex.protocol_flags);
  packet_send();
  packet_write_wait();
  mpz_clear(key_int);

  // The bound keeps the shift within 32 bits. Cipher 3, for example, tests bit 1 << 3 = 8 of the
  // mask.
  bool offered = kex.cipher < 32 && (cipher_mask & (1u << kex.cipher));
  // Switched on only after the message above has been flushed, since that one travels in clear. It
  // stays off when the cipher was not offered or an option spoiled the message.
  if (offered && !kex.wrong_cookie && !kex.garbage_key)
    packet_set_encryption_key(key, 32, kex.cipher, 1);
  return read_reply();
}

// Success means that the user is in without authentication, failure that it is still needed.
// Another type comes from an exchange that went wrong.
int Client::login(const std::string &user, int cipher)
{
  exchange_idents();
  KexOptions kex;
  kex.cipher = cipher;
  int type = key_exchange(kex);
  if (type != SSH_SMSG_SUCCESS)
    return type;
  packet_start(SSH_CMSG_USER);
  packet_put_string(user.data(), (unsigned int)user.size());
  packet_send();
  return read_reply();
}

// A verdict's body is dropped here; for other types it is left for the caller to read.
int Client::read_reply()
{
  int type = read_packet();
  if (type == SSH_SMSG_SUCCESS || type == SSH_SMSG_FAILURE)
    packet_get_all();
  return type;
}

int Client::request(int type, const std::function<void()> &put)
{
  packet_start(type);
  if (put)
    put();
  packet_send();
  return read_reply();
}

int Client::password(const std::string &pw)
{
  return request(SSH_CMSG_AUTH_PASSWORD,
                 [&] { packet_put_string(pw.data(), (unsigned int)pw.size()); });
}

// Answers RSA challenges until the server gives its verdict.
static int answer_challenges(const RSAPrivateKey &key, const unsigned char session_id[16],
                             bool answer_right, int type)
{
  // Each round decrypts a challenge and sends back the MD5 of its 32 bytes followed by the 16
  // bytes of session id. The id ties the answer to this connection.
  while (type == SSH_SMSG_AUTH_RSA_CHALLENGE) {
    mpz_t challenge;
    mpz_init(challenge);
    packet_get_mp_int(challenge);
    rsa_private_decrypt(challenge, challenge, &key);
    unsigned char buf[32], response[16];
    mp_linearize_msb_first(buf, sizeof(buf), challenge);
    mpz_clear(challenge);
    MD5Context md;
    MD5Init(&md);
    MD5Update(&md, buf, sizeof(buf));
    MD5Update(&md, session_id, 16);
    MD5Final(response, &md);
    // One flipped bit makes the answer wrong but leaves the message well formed.
    if (!answer_right)
      response[0] ^= 1;
    packet_start(SSH_CMSG_AUTH_RSA_RESPONSE);
    for (unsigned char c : response)
      packet_put_char(c);
    packet_send();
    type = packet_read();
    if (type == SSH_SMSG_SUCCESS || type == SSH_SMSG_FAILURE)
      packet_get_all();
  }
  return type;
}

int Client::rsa(const RSAPrivateKey &key, bool answer_right)
{
  packet_start(SSH_CMSG_AUTH_RSA);
  packet_put_mp_int(key.n);
  packet_send();
  int type = read_packet();
  if (type == SSH_SMSG_SUCCESS || type == SSH_SMSG_FAILURE)
    packet_get_all();
  return answer_challenges(key, session_id, answer_right, type);
}

int Client::rhosts(const std::string &client_user)
{
  return request(SSH_CMSG_AUTH_RHOSTS, [&] {
    packet_put_string(client_user.data(), (unsigned int)client_user.size());
  });
}

// Sends the public half of the host key at once; the challenge that may follow proves that the
// client holds the private half.
int Client::rhosts_rsa(const std::string &client_user, const RSAPrivateKey &key)
{
  packet_start(SSH_CMSG_AUTH_RHOSTS_RSA);
  packet_put_string(client_user.data(), (unsigned int)client_user.size());
  packet_put_int(key.bits);
  packet_put_mp_int(key.e);
  packet_put_mp_int(key.n);
  packet_send();
  int type = read_packet();
  if (type == SSH_SMSG_SUCCESS || type == SSH_SMSG_FAILURE)
    packet_get_all();
  return answer_challenges(key, session_id, true, type);
}

// The mode bytes go out exactly as given, with no end marker added. The two zeros are the size in
// pixels.
int Client::request_pty(const std::string &term, int rows, int cols, const std::string &modes)
{
  return request(SSH_CMSG_REQUEST_PTY, [&] {
    packet_put_string(term.data(), (unsigned int)term.size());
    packet_put_int((uint32_t)rows);
    packet_put_int((uint32_t)cols);
    packet_put_int(0);
    packet_put_int(0);
    for (char c : modes)
      packet_put_char((unsigned char)c);
  });
}

// Waits for no reply: the output and the exit status arrive later through pump().
void Client::exec(const std::string &command)
{
  packet_start(SSH_CMSG_EXEC_CMD);
  packet_put_string(command.data(), (unsigned int)command.size());
  packet_send();
  packet_write_wait();
}

void Client::exec_shell()
{
  packet_start(SSH_CMSG_EXEC_SHELL);
  packet_send();
  packet_write_wait();
}

void Client::pump(int timeout_ms)
{
  // As a session loop does: channel output before the wait, then the
  // channels, the connection, and every complete message.
  if (packet_not_very_much_data_to_write())
    channel_output_poll();
  fd_set readset, writeset;
  FD_ZERO(&readset);
  FD_ZERO(&writeset);
  channel_prepare_select(&readset, &writeset);
  FD_SET(fd_, &readset);
  if (packet_have_data_to_write())
    FD_SET(fd_, &writeset);
  int max_fd = channel_max_fd() > fd_ ? channel_max_fd() : fd_;
  // Extra descriptors that should end the wait when they become readable. They are not read here,
  // and negative ones are skipped.
  for (int fd : watched_)
    if (fd >= 0) {
      FD_SET(fd, &readset);
      if (fd > max_fd)
        max_fd = fd;
    }
  // Splits the milliseconds: 1500 becomes 1 second and 500000 microseconds.
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (select(max_fd + 1, &readset, &writeset, nullptr, &tv) <= 0)
    return;
  channel_after_select(&readset, &writeset);
  if (FD_ISSET(fd_, &writeset))
    packet_write_poll();
  if (FD_ISSET(fd_, &readset)) {
    char buf[8192];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    // After the exit status the server may close, so an end of file is an error only before it.
    if (n == 0 && !exited_)
      throw Disconnected("Connection closed by remote host.");
    if (n > 0)
      packet_process_incoming(buf, (unsigned int)n);
  }
  int type;
  while ((type = packet_read_poll()) != SSH_MSG_NONE)
    handle_session_packet(type);
}

// Checks the condition before each round, so one that already holds costs no wait. After a
// disconnect it is checked once more, because the last messages may have fulfilled it.
bool Client::pump_until(const std::function<bool()> &done, int seconds)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  try {
    while (!done()) {
      int left = millis_left(end);
      if (left == 0)
        return false;
      pump(left < 1000 ? left : 1000);
    }
  } catch (const Disconnected &d) {
    session_.disconnect = d.what();
    return done();
  }
  return true;
}

void Client::send_stdin(const std::string &data)
{
  // As a real client, it stops sending once the command has ended.
  size_t done = 0;
  while (done < data.size() && !exited_) {
    // Sends at most 16384 bytes per message: 40000 bytes go as 16384, 16384 and 7232.
    size_t len = data.size() - done < 16384 ? data.size() - done : 16384;
    packet_start(SSH_CMSG_STDIN_DATA);
    packet_put_string(data.data() + done, (unsigned int)len);
    packet_send();
    done += len;
    // Keep reading while sending, so that neither side stalls.
    while (packet_have_data_to_write() && !exited_)
      pump(1000);
  }
}

void Client::send_eof()
{
  if (exited_)
    return;
  packet_start(SSH_CMSG_EOF);
  packet_send();
  packet_write_wait();
}

void Client::send_window_size(int rows, int cols)
{
  packet_start(SSH_CMSG_WINDOW_SIZE);
  packet_put_int((uint32_t)rows);
  packet_put_int((uint32_t)cols);
  packet_put_int(0);
  packet_put_int(0);
  packet_send();
  packet_write_wait();
}

int Client::handle_session_packet(int type)
{
  switch (type) {
  case SSH_SMSG_STDOUT_DATA:
  case SSH_SMSG_STDERR_DATA: {
    unsigned int len;
    // Appended with its length, so zero bytes in the output survive. The buffer is ours to free.
    char *data = packet_get_string(&len);
    (type == SSH_SMSG_STDOUT_DATA ? session_.out : session_.err).append(data, len);
    xfree(data);
    break;
  }
  case SSH_SMSG_EXITSTATUS:
    session_.exit_status = (int)packet_get_int();
    // The confirmation is flushed before exited_ is set, since the waiting loops stop on that flag
    // and would send nothing more.
    packet_start(SSH_CMSG_EXIT_CONFIRMATION);
    packet_send();
    packet_write_wait();
    exited_ = true;
    break;
  case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
    channel_input_open_confirmation();
    break;
  case SSH_MSG_CHANNEL_OPEN_FAILURE:
    channel_input_open_failure();
    break;
  case SSH_MSG_CHANNEL_DATA:
    channel_input_data();
    break;
  case SSH_MSG_CHANNEL_CLOSE:
    channel_input_close();
    break;
  case SSH_MSG_CHANNEL_CLOSE_CONFIRMATION:
    channel_input_close_confirmation();
    break;
  case SSH_MSG_PORT_OPEN:
    channel_input_port_open();
    break;
  case SSH_SMSG_X11_OPEN:
    x11_input_open();
    break;
  case SSH_SMSG_AGENT_OPEN:
    auth_input_open_request();
    break;
  case SSH_MSG_NONE:
    break;
  default:
    packet_get_all();
    break;
  }
  return type;
}

// The wait also ends when the command exits, so the text is looked up again to tell the two apart.
bool Client::expect(const std::string &text, int seconds)
{
  return pump_until([&] { return session_.out.find(text) != std::string::npos || exited_; },
                    seconds) &&
         session_.out.find(text) != std::string::npos;
}

// Returns what has been collected even after a timeout or a disconnect; the caller judges it.
SessionResult Client::finish(int seconds)
{
  pump_until([&] { return exited_; }, seconds);
  return session_;
}

SessionResult Client::run(const std::string &command, const std::string &input)
{
  exec(command);
  if (!input.empty())
    send_stdin(input);
  // Without the end of input, a command that reads until then, such as cat, would not finish.
  send_eof();
  return finish();
}

} // namespace kt
