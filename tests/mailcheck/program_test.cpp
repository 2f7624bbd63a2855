// The installed program as a user starts it, under an X server of the
// test's own, driven through the panel's control FIFO.

// GoogleTest before Xlib, whose macros (None, Bool...) would clash.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using orlet_test::PlayStub;
using orlet_test::TempDir;
using orlet_test::mboxMessage;
using orlet_test::readFile;
using orlet_test::writeFile;

namespace {

const std::string kPixmaps = std::string(ORLET_SOURCE_DIR) + "/pixmaps";

struct Child {
  pid_t pid = -1;
  std::string out, err;  // files holding its output
};

Child spawn(const TempDir &dir, std::vector<std::string> args) {
  Child c;
  c.out = dir.file("stdout");
  c.err = dir.file("stderr");
  args.insert(args.begin(), ORLET_BINARY);
  c.pid = fork();
  if (c.pid == 0) {
    int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return c;
}

// The exit status, or -1 when it has not ended within the time.
int waitExit(Child &c, int ms) {
  for (int i = 0; i < ms / 10; i++) {
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  }
  return -1;
}

void stop(Child &c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
}

bool eventually(const std::function<bool()> &cond, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    if (cond())
      return true;
    usleep(20000);
  }
  return cond();
}

// A viewable top-level window of that name: its geometry.
bool findWindow(const char *name, XWindowAttributes *found) {
  Display *dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n))
    return false;
  bool ok = false;
  for (unsigned int i = 0; i < n && !ok; i++) {
    char *title = nullptr;
    XWindowAttributes attr;
    if (XFetchName(dpy, children[i], &title) && title && strcmp(title, name) == 0 &&
        XGetWindowAttributes(dpy, children[i], &attr) && attr.map_state == IsViewable) {
      *found = attr;
      ok = true;
    }
    if (title)
      XFree(title);
  }
  if (children)
    XFree(children);
  return ok;
}

int ignoreXError(Display *, XErrorEvent *) { return 0; }

// The maps and unmaps of top-level windows, through a connection of the
// test's own that listens from before the program starts: a window shown
// only for a while is seen however late the test gets to look.
class TopLevelWatch {
 public:
  TopLevelWatch() : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_) {
      XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
      XSync(dpy_, False);
    }
  }
  ~TopLevelWatch() {
    if (dpy_)
      XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // Whether a window of that name was mapped since the watch began.
  bool shown(const char *name) {
    take(name);
    return window_ != 0;
  }
  // Whether that window was unmapped after it was mapped.
  bool hidden(const char *name) {
    take(name);
    return hidden_;
  }

 private:
  void take(const char *name) {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify && window_ == 0 && named(e.xmap.window, name))
        window_ = e.xmap.window;
      else if (e.type == UnmapNotify && window_ != 0 && e.xunmap.window == window_)
        hidden_ = true;
    }
  }
  // (A window may be gone by the time its event is read.)
  bool named(Window w, const char *name) {
    XErrorHandler old = XSetErrorHandler(ignoreXError);
    char *title = nullptr;
    bool same = XFetchName(dpy_, w, &title) && title && strcmp(title, name) == 0;
    if (title)
      XFree(title);
    XSync(dpy_, False);
    XSetErrorHandler(old);
    return same;
  }

  Display *dpy_;
  Window window_ = 0;
  bool hidden_ = false;
};

TEST(MailcheckProgram, HelpAndBadProtocol) {
  TempDir dir;
  Child help = spawn(dir, {"--help"});
  ASSERT_EQ(waitExit(help, 30000), 0);
  std::string text = readFile(help.out);
  EXPECT_NE(text.find("--polltime=POLLTIME"), std::string::npos);
  EXPECT_NE(text.find("Check mail every POLLTIME"), std::string::npos);
  EXPECT_NE(text.find("--protocol=[file,pop3,maildir,mh,imap4]"), std::string::npos);

  Child bad = spawn(dir, {"--protocol", "MH"});
  EXPECT_EQ(waitExit(bad, 30000), 1);
  EXPECT_EQ(readFile(bad.err), "Unknown protocol\n");
}

TEST(MailcheckProgram, PollsAnnouncesSavesAndIsRemoved) {
  TempDir home, mail;
  PlayStub play;
  setenv("HOME", home.path().c_str(), 1);
  std::string fifo = home.file("panel");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("GNOME1_PANEL_CONTROL", fifo.c_str(), 1);
  std::string mbox = mail.file("mbox");
  writeFile(mbox, mboxMessage("Ann <ann@example.org>", "hello", "Mon, 1 Jan 2024"));
  TopLevelWatch watch;
  ASSERT_TRUE(watch.ok());
  auto started = std::chrono::steady_clock::now();
  Child orlet = spawn(home, {"--noconfigure", "--protocol", "file", "--address", mbox, "--polltime", "5",
                             "--poptime", "2", "--title", "inbox", "--sndfile", mail.file("new.wav"),
                             "--mailpix", kPixmaps + "/gnome-mail.xpm", "--nomailpix",
                             kPixmaps + "/gnome-nomail.xpm"});
  unsetenv("GNOME1_PANEL_CONTROL");
  XWindowAttributes applet;
  ASSERT_TRUE(eventually([&] { return findWindow("orlet", &applet); }, 30000)) << readFile(orlet.err);
  // The first check comes polltime seconds after the start, never at it:
  // the sound cannot come sooner than that after the program was started,
  // however long the start takes.
  ASSERT_TRUE(eventually([&] { return !play.log().empty(); }, 60000)) << readFile(orlet.err);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(play.log(), mail.file("new.wav") + "\n");
  // The popup is up for poptime seconds only: its map and unmap are looked
  // for in the events, the picture taken while it is still up.
  ASSERT_TRUE(eventually([&] { return watch.shown("Popup"); }, 30000));
  XWindowAttributes popup;
  if (findWindow("Popup", &popup)) {
    usleep(200000);
    orlet_test::screenshot("mailcheck-program", 0, 0, popup.x + popup.width, std::max(popup.height, applet.height));
  }
  // Hidden again after poptime.
  EXPECT_TRUE(eventually([&] { return watch.hidden("Popup"); }, 30000));

  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "save_session\n", 13), 13);
  std::string saved = home.path() + "/.gnome/orlet_Applet_1";
  EXPECT_TRUE(eventually([&] { return readFile(saved).find("title=inbox") != std::string::npos; }, 30000));
  EXPECT_NE(readFile(saved).find("noConfigure=1"), std::string::npos);
  // The private file is written after the public one.
  EXPECT_TRUE(eventually(
      [&] { return readFile(home.path() + "/.gnome_private/orlet_Applet_1").find("address=" + mbox) != std::string::npos; },
      30000));
  ASSERT_EQ(write(fd, "remove\n", 7), 7);
  close(fd);
  EXPECT_EQ(waitExit(orlet, 30000), 0) << readFile(orlet.err);
  stop(orlet);
}

TEST(MailcheckProgram, RunFromTheBuildTreeItFindsItsOwnImages) {
  // Nothing is installed: the default images are those of the source tree.
  TempDir home, mail;
  setenv("HOME", home.path().c_str(), 1);
  std::string fifo = home.file("panel");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("GNOME1_PANEL_CONTROL", fifo.c_str(), 1);
  std::string mbox = mail.file("mbox");
  writeFile(mbox, "");
  Child orlet = spawn(home, {"--noconfigure", "--protocol", "file", "--address", mbox, "--nosound"});
  unsetenv("GNOME1_PANEL_CONTROL");
  XWindowAttributes applet;
  ASSERT_TRUE(eventually([&] { return findWindow("orlet", &applet); }, 30000)) << readFile(orlet.err);
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "remove\n", 7), 7);
  close(fd);
  EXPECT_EQ(waitExit(orlet, 30000), 0);
  stop(orlet);
  EXPECT_EQ(readFile(orlet.err).find("pixmap"), std::string::npos) << readFile(orlet.err);
}

}  // namespace
