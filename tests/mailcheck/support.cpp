/*
 * Gives the tests a controlled world around the applet: files, captured log messages, a scripted
 * TCP server, a private X server and a fake sound player. The objects set up their resource in the
 * constructor; the server thread, the X server process and the log handler are ended in the
 * destructor. FakeServer works on a thread of its own and hands over what clients sent through a
 * list guarded by a mutex. Xvfb and PlayStub act through DISPLAY and PATH, so they must exist
 * before the tested code opens a display or starts a player.
 */
#include "support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtk/gtk.h>

#include "orlet.h"
#include "testsupport/port.h"

namespace fs = std::filesystem;

namespace orlet_test {

void writeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

void appendFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
  if (!out)
    throw std::runtime_error("cannot append to " + path);
}

// A file that cannot be opened reads as an empty string, so tests can poll for one that is still
// to be written.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void makeDir(const std::string &path) {
  fs::create_directories(path);
}

void setMtime(const std::string &path, long sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat " + path);
}

// The separator line is fixed and does not follow the from argument. The newline added after the
// body leaves a blank line before the next message when several are joined.
std::string mboxMessage(const std::string &from, const std::string &subject,
                        const std::string &date, const std::string &body) {
  return "From sender@example.org Mon Jan  1 10:00:00 2024\n"
         "From: " + from + "\n"
         "Subject: " + subject + "\n"
         "Date: " + date + "\n"
         "\n" + body + "\n";
}

WarningLog::WarningLog() {
  // The mask takes in fatal and recursive messages too, so no level passes by the handler. GLib
  // keeps the this pointer, which is why the destructor has to remove the handler.
  id_ = g_log_set_handler("orlet", (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          [](const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self) {
                            handler(domain, level, message, self);
                          },
                          this);
}

WarningLog::~WarningLog() {
  g_log_remove_handler("orlet", id_);
}

void WarningLog::handler(const char *, int, const char *message, void *self) {
  WarningLog *log = static_cast<WarningLog *>(self);
  std::lock_guard<std::mutex> lock(log->mu_);
  log->messages_.push_back(message);
}

std::vector<std::string> WarningLog::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

// Matches a whole message, not a part of one. It works on the copy from messages(), which takes
// the lock itself; holding mu_ here as well would deadlock.
bool WarningLog::contains(const std::string &text) const {
  for (const std::string &m : messages())
    if (m == text)
      return true;
  return false;
}

void WarningLog::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

std::vector<Row> rowsOf(const MailboxRecord *record) {
  std::vector<Row> rows;
  for (const HeaderRow &h : record->headers) {
    // The first row without a number ends the list; rows after it are not looked at.
    if (!h.number)
      break;
    rows.push_back({h.number, h.from, h.subject, h.date});
  }
  return rows;
}

// The strings are allocated copies, so the record does not depend on the caller's address. The
// defaults come last and fill in what is still unset.
void setUpRecord(MailboxRecord *record, int protocol, const std::string &address) {
  initializeRecord(record);
  record->protocol = protocol;
  record->address = orlet_strdup(address.c_str());
  record->user = orlet_strdup("alice");
  record->password = orlet_strdup("secret");
  setDefaultParameters(record);
}

// --- FakeServer

FakeServer::FakeServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(listenFd_, 8) != 0)
    throw std::runtime_error("fake server: bind");
  // The port was left at 0 in the bind, so the system picked a free one, and it has to be asked
  // for here.
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, since run() uses the listening socket at once.
  thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  // The socket is closed only after the thread has ended, as run() may still be polling it. Both
  // loops look at stop_ after at most about 50 ms of waiting.
  thread_.join();
  close(listenFd_);
}

// Clients are served one after another; a second one waits in the listen queue until the first is
// done.
void FakeServer::run() {
  while (!stop_) {
    struct pollfd p = {listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0)
      continue;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0)
      continue;
    active_++;
    serve(fd);
    active_--;
  }
}

// One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that hung
// up into an error return instead of a signal that would end the test program.
static bool sendAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += (size_t)n;
  }
  return true;
}

// The script starts anew for each connection, as next is local. Once it is used up, further lines
// get no answer and the connection stays open until the client closes it or the server stops.
void FakeServer::serve(int fd) {
  std::string got;
  size_t next = 0;
  bool open = true;
  auto reply = [&]() {
    if (next >= replies_.size())
      return;
    std::string r = replies_[next++];
    const std::string closeMark = "<close>";
    // The mark counts only at the end of a reply: "bye<close>" sends "bye" and then closes, and
    // "<close>" alone sends nothing.
    bool closeAfter = r.size() >= closeMark.size() &&
                      r.compare(r.size() - closeMark.size(), closeMark.size(), closeMark) == 0;
    if (closeAfter)
      r.resize(r.size() - closeMark.size());
    sendAll(fd, r);
    if (closeAfter)
      open = false;
  };
  reply();
  std::string line;
  while (open && !stop_) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, 50);
    if (rc <= 0)
      continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    got.append(buf, (size_t)n);
    line.append(buf, (size_t)n);
    size_t nl;
    // One reply goes out per complete line, even if several lines arrive in one read. After "A\nB"
    // there is one reply, and "B" stays in line until its newline comes.
    while (open && (nl = line.find('\n')) != std::string::npos) {
      line.erase(0, nl + 1);
      reply();
    }
  }
  close(fd);
  // Stored before run() lowers active_, so whoever waits for active_ to reach 0 finds this entry
  // in the list.
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(got);
}

std::vector<std::string> FakeServer::received() {
  // Waits up to 200 times 10 ms without holding the mutex, which serve() needs to finish.
  for (int i = 0; i < 200 && active_ > 0; i++)
    usleep(10000);
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int FakeServer::connections() {
  return (int)received().size();
}

// --- Xvfb

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0)
    return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
           "-nolisten", "tcp", "-noreset", (char *)nullptr);
    _exit(127);
  }
  // With the parent's copy of the write end closed, a server that dies early gives end of file
  // here instead of a wait for the full time.
  close(fds[1]);
  char buf[32] = {0};
  size_t got = 0;
  // The server writes its display number once it accepts clients.
  for (int i = 0; i < 100 && got < sizeof buf - 1; i++) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0)
      break;
    got += (size_t)n;
    if (memchr(buf, '\n', got))
      break;
  }
  close(fds[0]);
  if (got == 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  // The server writes only the number and a newline, so "99\n" becomes ":99".
  display_ = ":" + std::string(buf, strcspn(buf, "\n"));
  setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

int freePort() {
  return testsupport::free_loopback_port();
}

std::string artifactsDir() {
  std::string dir = ORLET_ARTIFACTS_DIR;
  fs::create_directories(dir);
  return dir;
}

std::string screenshot(const std::string &name, int x, int y, int width, int height) {
  GdkWindow *root = gdk_get_default_root_window();
  // Lets the X server finish the drawing requests sent so far, so that they show in the picture.
  gdk_display_sync(gdk_display_get_default());
  GdkPixbuf *shot = gdk_pixbuf_get_from_drawable(nullptr, root, nullptr, x, y, 0, 0, width, height);
  std::string path = artifactsDir() + "/" + name + ".png";
  if (!shot || !gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) {
    if (shot)
      g_object_unref(shot);
    return "";
  }
  g_object_unref(shot);
  printf("screenshot: %s\n", path.c_str());
  return path;
}

// --- PlayStub

PlayStub::PlayStub() {
  log_ = dir_.file("play.log");
  std::string script = dir_.file("play");
  // The script appends, so the arguments of several calls add up in the log until clear().
  writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log_ + "'\n");
  chmod(script.c_str(), 0755);
  const char *path = getenv("PATH");
  // In front of the old PATH, so that this "play" is found before an installed one.
  std::string newPath = dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
  setenv("PATH", newPath.c_str(), 1);
}

std::string PlayStub::log() const {
  return readFile(log_);
}

void PlayStub::clear() {
  unlink(log_.c_str());
}

// The condition is tested before the clock, so it gets at least one try even with a time of 0.
// Between tries all pending events are handled without blocking, which lets timers and redraws of
// the tested code run.
bool waitFor(const std::function<bool()> &cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    usleep(10000);
  }
  return true;
}

}  // namespace orlet_test
