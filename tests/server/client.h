// A scripted SSH 1.5 client for the tests, on the core's packet layer: it
// speaks each step of the protocol on its own, so that a test can also
// send what a real client never would.  The packet layer is process-wide:
// one client at a time.  Every disconnect (the server's message, the
// connection's end, a fault of the layer) is thrown as Disconnected.
#ifndef KERWIND_TEST_CLIENT_H
#define KERWIND_TEST_CLIENT_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cipher.h"
#include "rsa.h"
#include "ssh.h"

namespace kt {

struct Disconnected : std::runtime_error {
  explicit Disconnected(const std::string &reason) : std::runtime_error(reason) {}
};

// The server's texts shown through the client's logging ("Remote: ..."
// lines among them), since the client was made.
std::vector<std::string> &client_log();
bool client_log_has(const std::string &text);

// The reason of the disconnect that fn ends in; "" when it returns.
std::string disconnect_reason(const std::function<void()> &fn);

struct SessionResult {
  std::string out, err;
  int exit_status = -1;
  std::string disconnect; // the reason, when the session ended so
};

class Client {
public:
  // Connects to 127.0.0.1:port, from a port below 1024 when privileged.
  explicit Client(int port, bool privileged = false);
  // Takes over a connected socket.
  struct Adopt {};
  Client(Adopt, int fd);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int local_port() const { return local_port_; }

  // The identification exchange; the server's line.
  std::string read_line();
  void send_raw(const std::string &bytes);
  std::string exchange_idents(const std::string &ident = "SSH-1.5-kerwind-test\n");

  // Reads SSH_SMSG_PUBLIC_KEY and answers it; mutate may change what is
  // sent (cipher, cookie).  Returns the server's reply type.
  struct KexOptions {
    int cipher = SSH_CIPHER_3DES;
    bool wrong_cookie = false;
    bool garbage_key = false;
    uint32_t protocol_flags = 3;
  };
  int key_exchange(const KexOptions &kex);
  int key_exchange() { return key_exchange(KexOptions()); }
  // Identification, key exchange and user name: the reply to the user name.
  int login(const std::string &user, int cipher = SSH_CIPHER_3DES);

  unsigned int server_key_bits = 0, host_key_bits = 0;
  uint32_t cipher_mask = 0, auth_mask = 0, server_flags = 0;
  std::string server_key_n; // decimal
  unsigned char session_id[16];
  // The session key sent (a test looks for it in the server's memory).
  unsigned char session_key[32];

  // Methods; each returns the server's final reply type.
  int password(const std::string &password);
  int rsa(const RSAPrivateKey &key, bool answer_right = true);
  int rhosts(const std::string &client_user);
  int rhosts_rsa(const std::string &client_user, const RSAPrivateKey &client_host_key);
  // A message with a payload; the reply type.
  int request(int type, const std::function<void()> &put = nullptr);
  int read_reply();

  // Session requests.
  int request_pty(const std::string &term = "xterm", int rows = 24, int cols = 80,
                  const std::string &modes = std::string(1, '\0'));
  void exec(const std::string &command);
  void exec_shell();
  void send_stdin(const std::string &data);
  void send_eof();
  void send_window_size(int rows, int cols);
  // Reads the session until its output holds text (or the exit status
  // comes); false when it did not come in time.
  bool expect(const std::string &text, int seconds = 30);
  // Reads the session to its end, confirming the exit status.
  SessionResult finish(int seconds = 60);
  // A command without a pty, start to end.
  SessionResult run(const std::string &command, const std::string &input = "");
  // What the session has sent so far.
  SessionResult &session() { return session_; }

  // Runs the session (channels included) until done() holds or seconds
  // have passed; whether it held.
  bool pump_until(const std::function<bool()> &done, int seconds = 30);
  // Descriptors the session loop also waits on (for a test's own sockets).
  std::vector<int> &watched() { return watched_; }
  bool exited() const { return exited_; }

  // One packet, waiting at most seconds; 0 when none came.
  int read_packet(int seconds = 30);
  // The end of the connection (end of file or a reset) within seconds.
  bool wait_closed(int seconds = 30);

private:
  int handle_session_packet(int type);
  // Writes what it can and takes in what has come, within timeout_ms.
  void pump(int timeout_ms);
  int fd_ = -1;
  int local_port_ = 0;
  bool packet_open_ = false;
  bool exited_ = false;
  SessionResult session_;
  std::vector<int> watched_;
};

} // namespace kt

#endif
