// What the client's tests share: a private mount namespace with its own
// /etc (an overlay, so that the system files kerwin reads are the test's),
// an ordinary user with a home of its own, kerwin run as that user on
// pipes or on a real pseudo-terminal, and a small scripted server.
#ifndef CLIENT_HARNESS_H
#define CLIENT_HARNESS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rsa.h"
#include "testsupport/pty.h"

namespace harness {

inline bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

// Enters the private namespace (once per process).
void setup();
// A path below the test's private directory.
std::string scratch(const std::string &name);

struct User {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::string home;
  std::string file(const std::string &name) const { return home + "/" + name; }
};
// The test user, with an empty home (made afresh for each test) that
// holds a seed file so that no slow noise gathering runs.
const User &user();
void reset_home();

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644);
std::string read_file(const std::string &path);
// Writes the file as the user (owned by the user).
void write_user_file(const std::string &path, const std::string &text, mode_t mode = 0600);

// Where kerwin runs: by default in this process's namespace; a test may
// name another world (a sandbox), which the new process enters before it
// becomes the user, with the user's home and search path as seen there.
// The user's ids stay those of user().
struct World {
  std::function<void()> enter;
  std::string home;
  std::string path;
};
void set_world(const World &world);
void reset_world();

struct Result {
  int status = -1; // exit code, 128 + signal, or -1
  std::string out, err;
};

// The environment kerwin gets: PATH, TERM and whatever is added.
std::vector<std::string> kerwin_env(const std::map<std::string, std::string> &extra = {});

// Runs kerwin as the user with pipes for standard input, output and error.
Result run_kerwin(const std::vector<std::string> &args, const std::string &input = "",
                  const std::map<std::string, std::string> &env = {}, bool as_root = false);

// Runs kerwin as the user with input_bytes of a repeating pattern on its
// standard input; its output is counted, not kept (output_bytes), and
// checked against the same pattern (output_matches).  With output_bytes
// null the output goes to /dev/null.
Result run_kerwin_stream(const std::vector<std::string> &args, size_t input_bytes,
                         size_t *output_bytes, bool *output_matches);
// The pattern's byte at offset i.
inline char stream_byte(size_t i) { return (char)((i * 7 + i / 4099) & 0xff); }

// Starts kerwin as the user on a pseudo-terminal.
bool start_kerwin_on_pty(testsupport::Pty &pty, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env = {});

// Starts kerwin as a job of a small shell on the pseudo-terminal, so that
// it can stop itself: when kerwin stops, the shell (the Pty's process)
// stops too; continued, it continues kerwin.  The shell ends with kerwin's
// exit code once every process kerwin started has ended.
bool start_kerwin_on_pty_as_job(testsupport::Pty &pty, const std::vector<std::string> &args,
                                const std::map<std::string, std::string> &env = {});

// Whether the writable memory of a process (heap, stacks, data) holds the
// bytes anywhere.  Regions of more than 4 GiB (a sanitizer's shadow) are
// not read.
bool process_memory_contains(pid_t pid, const std::string &bytes);

// A stand-in for the file-system module's system call service that
// answers the token calls only: the probe of an empty set-token call with
// EINVAL, and get-token by index with the tokens given (in the module's
// record layout), or the error a token holds.
struct FakeToken {
  std::string cell;
  std::string ticket;
  int32_t kvno = 1;
  int32_t tarn_id = 0;
  int32_t begin = 0, end = 0;
  unsigned char key[8] = {0};
  int error = 0; // answered in place of the token
  uint32_t clear_size = 24;
};
class FakeModule {
public:
  FakeModule() = default;
  ~FakeModule();
  FakeModule(const FakeModule &) = delete;
  FakeModule &operator=(const FakeModule &) = delete;
  // Serves at path; past the last token every index is EDOM.
  void start(const std::string &path, const std::vector<FakeToken> &tokens);

private:
  pid_t pid_ = -1;
};

// Keys of the scripted server, made once per process.
RSAPrivateKey &host_key();
RSAPrivateKey &server_key();
// The user's identity key (made once per process) saved in a key file
// of the user with the passphrase.
RSAPrivateKey &identity_key();
void save_identity(const std::string &path, const std::string &passphrase,
                   const std::string &comment);
// The known-hosts line of the host key for a host name.
std::string known_hosts_line(const std::string &host, const RSAPrivateKey &key);

struct ServerSetup {
  std::string ident = "SSH-1.5-scripted\n";
  uint32_t cipher_mask = (1 << 1) | (1 << 3) | (1 << 6);
  uint32_t auth_mask = 1 << 3;
  // Keys the server announces; null: the process's own.
  RSAPrivateKey *host = nullptr;
  RSAPrivateKey *server = nullptr;
};

// The session after the key exchange, as the script sees it (in the
// server's process): what it notes goes back to the test.
struct Script {
  std::string session_cipher;
  std::string user;
  unsigned char session_id[16];
  // Sent back to the test at once, so that it survives a fatal end.
  void note(const std::string &line);
};

class ScriptedServer {
public:
  ScriptedServer() = default;
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;
  // Listens on 127.0.0.1 and serves one connection in a child process:
  // the key exchange, the user name, then the script.
  void start(const std::function<void(Script &)> &script, const ServerSetup &setup = {});
  // Serves raw bytes instead of the protocol: the script gets the socket.
  void start_raw(const std::function<void(int sock)> &script);
  int port() const { return port_; }
  // Waits for the child; what the script noted.
  std::string finish();

private:
  pid_t pid_ = -1;
  int port_ = 0;
  int transcript_fd_ = -1;
};

// Server-side helpers for scripts.
void send_type(int type);
void expect_type(int type, Script &s);
std::string get_string();
// Challenges the client to prove that it holds key; true when its
// response is right, false for a wrong one (noted as "zero response" when
// it is all zeros).
bool rsa_challenge(Script &s, const RSAPrivateKey &key);
// Plays a session after authentication: reads the requests up to the
// command or shell, notes them, then sends output and the exit status.
void serve_command(Script &s, const std::string &out, int status);

// Plays a session that sends back whatever comes in until its end, then
// exits with status; "stdin N" is noted once per data message.  With
// ready, "ready" is shown first.
void serve_cat(Script &s, int status = 0, bool ready = false);

// Plays a session after authentication that shows "ready", then echoes
// input (noting it as "got ...") until a '!' arrives; window sizes are
// noted and shown as "[window RxC]".
void serve_echo(Script &s);

} // namespace harness

#endif
