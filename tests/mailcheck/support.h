// Helpers of the orlet tests: temporary directories, files, captured
// warnings, a scripted mail server, an X server and a real mail server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/tempdir.h"

struct MailboxRecord;

namespace orlet_test {

// A fresh directory, removed with its contents at the end.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("orlet-test") {}
};

void writeFile(const std::string &path, const std::string &content);
void appendFile(const std::string &path, const std::string &content);
std::string readFile(const std::string &path);
void makeDir(const std::string &path);
// Sets the file's modification time (seconds, nanoseconds).
void setMtime(const std::string &path, long sec, long nsec = 0);
// One mbox message.
std::string mboxMessage(const std::string &from, const std::string &subject,
                        const std::string &date, const std::string &body = "body\n");

// Collects the applet's warnings while alive.
class WarningLog {
 public:
  WarningLog();
  ~WarningLog();
  std::vector<std::string> messages() const;
  bool contains(const std::string &text) const;
  void clear();

 private:
  static void handler(const char *, int, const char *, void *);
  unsigned int id_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// The rows of the record as (from, subject, date) strings, for comparison.
struct Row {
  std::string number, from, subject, date;
  bool operator==(const Row &o) const {
    return number == o.number && from == o.from && subject == o.subject && date == o.date;
  }
};
std::vector<Row> rowsOf(const MailboxRecord *record);

// A record with every setting given, as after start-up (no widgets).
void setUpRecord(MailboxRecord *record, int protocol, const std::string &address);

// A server on a free loopback port that answers each connection with a
// script: the first reply on connect, each later one after a line from
// the client. A reply ending in "<close>" closes the connection after
// sending the rest. What each client
// sent is kept.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> replies);
  ~FakeServer();
  int port() const { return port_; }
  // What the client sent on each connection so far (waits for the
  // connections that are still open to end, up to two seconds).
  std::vector<std::string> received();
  int connections();

 private:
  void run();
  void serve(int fd);
  std::vector<std::string> replies_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// An X server of its own on a free display; DISPLAY points at it.
class Xvfb {
 public:
  Xvfb(int width = 1280, int height = 1024);
  ~Xvfb();
  bool running() const { return pid_ > 0; }
  const std::string &display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A free TCP port on 127.0.0.1 (bound and released).
int freePort();

// The directory screenshots go to (made on first use).
std::string artifactsDir();
// Saves the screen area as a PNG under artifactsDir() and prints its path.
std::string screenshot(const std::string &name, int x, int y, int width, int height);

// A stand-in "play" first on PATH: it writes its arguments, one a line, to
// <dir>/play.log and exits 0.
class PlayStub {
 public:
  PlayStub();
  std::string log() const;
  void clear();
  const std::string &logPath() const { return log_; }

 private:
  TempDir dir_;
  std::string log_;
};

// Runs the main loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()> &cond, int ms);

}  // namespace orlet_test
