// kerwin's main program: the command line and its errors, the names it is
// started under, the refused connection and the rsh fall-back, the
// session requests, standard input, and the exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "authfile.h"
#include "harness.h"
#include "packet.h"
#include "ssh.h"
#include "testutil.h"

using namespace harness;

namespace {

class Main : public testing::Test {
protected:
  ScriptedServer server;
  void SetUp() override
  {
    reset_home();
    write_user_file(user().file(".kerwin/known_hosts"),
                    known_hosts_line("127.0.0.1", host_key()));
  }
  // Puts the port option in front because options have to come before the host: words after the
  // host belong to the remote command, as "uname -a" does below.
  std::vector<std::string> args(std::vector<std::string> more)
  {
    std::vector<std::string> a = {"-p", std::to_string(server.port())};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

void let_in_cat(Script &s)
{
  // Success as the first reply lets the user in without any authentication. The cat then ends with
  // 3, a status that differs from the client's own 0, 1 and 255, so a 3 proves that it came from
  // the server.
  send_type(SSH_SMSG_SUCCESS);
  serve_cat(s, 3);
}

TEST_F(Main, CommandLineErrors)
{
  // No server is started for these cases: each has to end before a connection is made. Status 1
  // goes with usage and argument errors, 255 with a bad configuration option or -f without a
  // command, and 0 with -V. "22x" shows that a number with trailing characters is refused, and
  // 70000 lies above the highest port, 65535.
  struct {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{}, 1, "Usage: kerwin [options] host [command]"},
      {{"-z", "host"}, 1, "Usage: kerwin"},
      {{"-vq", "host"}, 1, "Usage: kerwin"},
      {{"-l"}, 1, "Usage: kerwin"},
      {{"-p", "0", "host"}, 1, "Bad port 0."},
      {{"-p70000", "host"}, 1, "Bad port 70000."},
      {{"-p", "22x", "host"}, 1, "Bad port 22x."},
      {{"-e", "ab", "host"}, 1, "Bad escape character 'ab'."},
      {{"-c", "rot13", "host"}, 1, "Unknown cipher type 'rot13'"},
      {{"-L", "8080:host", "host"}, 1, "Bad forwarding argument '8080:host'."},
      {{"-R", "x:host:80", "host"}, 1, "Bad forwarding argument 'x:host:80'."},
      {{"-o", "Bogus yes", "host"}, 255, "command-line line 0: Bad configuration option."},
      {{"-f", "host"}, 255, "Cannot fork into background without a command to execute."},
      {{"-V"}, 0, "KERWIN Version " KERWIN_RELEASE " [i686-unknown-linux], protocol version 1.5.\n"
                  "Standard version.  Does not use RSAREF.\n"},
  };
  for (auto &c : cases) {
    Result r = run_kerwin(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
}

TEST_F(Main, StartedUnderTheServersName)
{
  std::string link = scratch("bin/127.0.0.1");
  // A link left by an earlier run would make symlink fail, so it is removed first; the result of
  // unlink does not matter.
  unlink(link.c_str());
  ASSERT_EQ(symlink(KERWIN_PATH, link.c_str()), 0);
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    serve_command(s, "", 5);
  });
  Result r = run_kerwin({"@" + link, "-p", std::to_string(server.port()), "uname", "-a"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_TRUE(has(server.finish(), "exec uname -a\n"));

  // Under one of its own names it wants the host.
  std::string own = scratch("bin/kerwin1");
  unlink(own.c_str());
  ASSERT_EQ(symlink(KERWIN_PATH, own.c_str()), 0);
  r = run_kerwin({"@" + own});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Usage: " + own + " [options] host [command]"));
}

// A port on which nothing listens.
struct ClosedPort {
  int sock, port;
  ClosedPort()
  {
    sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. Without a listen call, connections to it are refused. The socket stays open until the
    // destructor, so the port cannot be handed to another program meanwhile.
    bind(sock, (struct sockaddr *)&sin, sizeof(sin));
    getsockname(sock, (struct sockaddr *)&sin, &len);
    port = ntohs(sin.sin_port);
  }
  ~ClosedPort() { close(sock); }
};

TEST_F(Main, RefusedConnectionAndTheRshFallBack)
{
  ClosedPort closed;
  std::string p = std::to_string(closed.port);
  // One attempt is enough here, as the port stays closed; the message must carry the host and port
  // that were dialled.
  Result r = run_kerwin({"-p", p, "-o", "ConnectionAttempts 1", "127.0.0.1", "echo", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Secure connection to 127.0.0.1 on port " + p + " refused.\r\n"))
      << r.err;

  // The fall-back starts rsh, as the user.
  mkdir("/usr/krb5", 0755);
  mkdir("/usr/krb5/bin", 0755);
  std::string log = scratch("rsh.log");
  write_file(log, "", 0666);
  for (const char *name : {"rsh", "rlogin"})
    write_file(std::string("/usr/krb5/bin/") + name,
               std::string("#!/bin/sh\necho ") + name + " $(id -u) \"$@\" >> " + log + "\n",
               0755);
  r = run_kerwin({"-p", p, "-o", "ConnectionAttempts 1", "-o", "FallBackToRsh yes", "-n", "-8",
                  "127.0.0.1", "echo", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Secure connection to 127.0.0.1 on port " + p +
                             " refused; reverting to insecure method."));
  EXPECT_TRUE(has(r.err, "Using rsh.  WARNING: Connection will not be encrypted."));
  // The login name is added with -l although none was given, -n and -8 are handed on, and the port
  // and the -o settings are not.
  EXPECT_EQ(read_file(log), "rsh 42420 127.0.0.1 -l kwuser -n -8 echo hi\n");

  // UseRsh goes there at once; started as rlogin, rlogin is run.
  write_file(log, "", 0666);
  std::string link = scratch("bin/rlogin");
  unlink(link.c_str());
  ASSERT_EQ(symlink(KERWIN_PATH, link.c_str()), 0);
  // With no command and the name rlogin, the log must show rlogin. It was emptied above, so the
  // comparison covers this run alone, and no -p is needed because no secure connection is tried.
  r = run_kerwin({"@" + link, "-o", "UseRsh yes", "-l", "other", "somehost"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(log), "rlogin 42420 somehost -l other\n");
}

TEST_F(Main, WhenAPseudoTerminalIsRequested)
{
  // Standard input is not a terminal: none, with a word about it.
  {
    server.start(let_in_cat);
    Result r = run_kerwin(args({"127.0.0.1"}), "typed\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "Pseudo-terminal will not be allocated because stdin is not a "
                           "terminal."));
    EXPECT_EQ(r.out, "typed\n");
    std::string t = server.finish();
    EXPECT_TRUE(has(t, "shell\n")) << t;
    EXPECT_TRUE(has(t, "eof\n")) << t;
    EXPECT_FALSE(has(t, "pty ")) << t;
  }
  struct {
    std::vector<std::string> args;
    bool pty;
  } cases[] = {
      {{"127.0.0.1"}, true},
      {{"127.0.0.1", "ls"}, false},
      {{"-t", "127.0.0.1", "ls"}, true},
  };
  for (auto &c : cases) {
    // Hides the fixture's server, which has already played its script above; every case needs a
    // port and a log of its own.
    ScriptedServer server;
    server.start(let_in_cat);
    testsupport::Pty pty;
    std::vector<std::string> a = {"-p", std::to_string(server.port())};
    a.insert(a.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(start_kerwin_on_pty(pty, a));
    // An end of input ends the remote cat.
    pty.Send(c.pty ? "x\r" : "x\n\x04");
    std::string t;
    // Where a remote terminal was requested, the session is left with the escape "~.", typed only
    // after the echo of x and the carriage return is back, so that it stands at the start of a
    // line. In the other case the Control-D after the newline has already ended the input.
    if (c.pty) {
      ASSERT_TRUE(pty.Expect("x\r"));
      pty.Send("~.");
    }
    pty.Wait();
    t = server.finish();
    // Compared with the expected flag and not just looked for, so "ls" without -t also proves that
    // no terminal was requested.
    EXPECT_EQ(has(t, "pty xterm 24x80\n"), c.pty) << t;
    EXPECT_TRUE(pty.Restored());
  }
}

TEST_F(Main, StandardInputAndItsEnd)
{
  // Piped input arrives whole, then its end.
  std::string input(100000, 'a');
  // The repeating alphabet makes a lost or repeated block visible: dropping 4096 bytes would shift
  // the letters by 4096 % 26 = 14. At 100000 bytes the input is also larger than a default Linux
  // pipe buffer, so it takes several reads.
  for (size_t i = 0; i < input.size(); i++)
    input[i] = (char)('a' + i % 26);
  server.start(let_in_cat);
  Result r = run_kerwin(args({"-C", "127.0.0.1", "cat"}), input);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, input);
  std::string t = server.finish();
  // The two lines must be adjacent: -C asks for compression at level 6, and that request goes out
  // before the command.
  EXPECT_TRUE(has(t, "compression 6\nexec cat\n")) << t;
  EXPECT_TRUE(has(t, "eof\n")) << t;

  // With -n the server hears of the end before any data.
  ScriptedServer again;
  again.start(let_in_cat);
  r = run_kerwin({"-p", std::to_string(again.port()), "-n", "127.0.0.1", "cat"}, "ignored");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  t = again.finish();
  // The end follows the command directly, and no input line is logged, so the text on the pipe was
  // not sent.
  EXPECT_TRUE(has(t, "exec cat\neof\n")) << t;
  EXPECT_FALSE(has(t, "stdin")) << t;
}

TEST_F(Main, ConfigurationFilesAndHostNames)
{
  // The user's file names the real host and the port; the system file the
  // user to log in as.
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    serve_command(s, "", 0);
  });
  write_user_file(user().file(".kerwin/config"),
                  "Host alias\n  HostName 127.0.0.1\n  Port " + std::to_string(server.port()) +
                      "\n");
  // Both files set a port, and the user's must win: if Port 1 were taken, the connection would not
  // reach the scripted server. User is set only here, so it still applies.
  write_file("/etc/kerwin_config", "User remoteuser\nPort 1\n");
  Result r = run_kerwin({"alias", "true"});
  // Removed straight after the run because it lies outside the test home, where reset_home would
  // not be expected to clear it, and its settings would reach later tests.
  unlink("/etc/kerwin_config");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(server.finish(), "user remoteuser\n"));

  // user@host names the user too.
  ScriptedServer again;
  again.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    serve_command(s, "", 0);
  });
  r = run_kerwin({"-p", std::to_string(again.port()), "someone@127.0.0.1", "true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(again.finish(), "user someone\n"));
}

TEST_F(Main, ThroughAProxyCommand)
{
  std::string log = scratch("proxy.log");
  write_file(log, "", 0666);
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    serve_command(s, "via proxy\n", 4);
  });
  // The command first logs the expanded host and port, a literal percent sign from %% and its uid.
  // It then opens the server as descriptor 3 through bash's /dev/tcp. One cat in the background
  // copies the server's bytes to the client, while the shell turns into a second cat for the other
  // direction.
  std::string proxy = "ProxyCommand bash -c 'echo %h %p %% $(id -u) >> " + log +
                      "; exec 3<>/dev/tcp/%h/%p; cat <&3 & exec cat >&3'";
  Result r = run_kerwin(args({"-o", proxy, "localhost", "true"}));
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "via proxy\n");
  EXPECT_EQ(read_file(log), "127.0.0.1 " + std::to_string(server.port()) + " % 42420\n");
  server.finish();

  // A host name that is not one never reaches the shell.
  r = run_kerwin(args({"-o", proxy, "-o", "StrictHostKeyChecking no", "a;touch${IFS}x", "true"}));
  // Placed in the command as it is, this name would end the echo at the semicolon and run touch,
  // since ${IFS} expands to white space. The client has to stop with 255 instead.
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(has(r.err, "Host name 'a;touch${IFS}x' cannot be given to the proxy command."))
      << r.err;
}

TEST_F(Main, ForkIntoTheBackground)
{
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    serve_command(s, "from the background\n", 5);
  });
  // The parent ends with 0 once logged in; the child runs the command.
  Result r = run_kerwin(args({"-f", "127.0.0.1", "sleepy"}));
  // The script's status 5 reaches only the child, so the caller sees the parent's 0. The output
  // still arrives because the child keeps the inherited pipe.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from the background\n");
  std::string t = server.finish();
  // The end of input follows the command at once, so the background process does not compete for
  // standard input.
  EXPECT_TRUE(has(t, "exec sleepy\neof\n")) << t;
}

TEST_F(Main, RefusedRequestsOnlyWarn)
{
  server.start([](Script &s) {
    send_type(SSH_SMSG_SUCCESS);
    // Refuses each request and logs its type number until the shell is asked for, so the log shows
    // both what was requested and in which order.
    for (;;) {
      int type = packet_read();
      packet_get_all();
      if (type == SSH_CMSG_EXEC_SHELL)
        break;
      s.note("refused " + std::to_string(type));
      send_type(SSH_SMSG_FAILURE);
    }
    packet_start(SSH_SMSG_EXITSTATUS);
    packet_put_int(0);
    packet_send();
    expect_type(SSH_CMSG_EXIT_CONFIRMATION, s);
  });
  testsupport::Pty pty;
  ASSERT_TRUE(start_kerwin_on_pty(pty, args({"-C", "127.0.0.1"})));
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(has(pty.Err(), "Warning: Remote host refused compression."));
  EXPECT_TRUE(has(pty.Err(), "Warning: Remote host failed or refused to allocate a pseudo tty."));
  std::string t = server.finish();
  // Compression, type 37, is asked for before the terminal, type 10. Each appears once, so a
  // refusal is not followed by a second try.
  EXPECT_TRUE(has(t, "refused 37\nrefused 10\n")) << t;
  EXPECT_TRUE(pty.Restored());
}

TEST_F(Main, ConnectionAttempts)
{
  ClosedPort closed;
  Result r = run_kerwin({"-v", "-p", std::to_string(closed.port), "-o", "ConnectionAttempts 2",
                         "127.0.0.1", "true"});
  EXPECT_EQ(r.status, 1);
  size_t tries = 0;
  // Two attempts give one message: the first refusal leads to a retry, the second ends the run.
  // Moving on by one after a match keeps the search from finding the same place again.
  for (size_t at = 0; (at = r.err.find("Trying again...", at)) != std::string::npos; at++)
    tries++;
  EXPECT_EQ(tries, 1u) << r.err;
}

// The uids (real, effective, saved, file system) of a process.
std::string uids_of(pid_t pid)
{
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("Uid:");
  // Skips the four characters of "Uid:" and stops before the newline. The result keeps its leading
  // tab, as in "\t42420\t42420\t42420\t42420", and the comparison below is built the same way.
  return status.substr(at + 4, status.find('\n', at) - at - 4);
}

TEST_F(Main, InstalledSetUidRoot)
{
  mkdir(scratch("suid").c_str(), 0755);
  std::string suid = scratch("suid/kerwin");
  write_file(suid, read_file(KERWIN_PATH), 0755);
  // The owner is set before the mode because Linux clears the set-uid bit of an executable when
  // its owner changes.
  ASSERT_EQ(chown(suid.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(suid.c_str(), 04755), 0);
  RandomState pool;
  fixed_pool(&pool, 8);
  unlink("/etc/kerwin_host_key");
  ASSERT_TRUE(save_private_key(0, "/etc/kerwin_host_key", "", &server_key(), "client host",
                               &pool));

  ServerSetup setup;
  setup.auth_mask = (1 << 1) | (1 << 4) | (1 << 3) | (1 << 6) | (1 << 7);
  // The first failure says that authentication is needed, and the second turns down plain rhosts,
  // which moves the client on to rhosts-rsa. There it has to answer a challenge for the key saved
  // above as the client host's key.
  server.start([](Script &s) {
    send_type(SSH_SMSG_FAILURE);
    expect_type(SSH_CMSG_AUTH_RHOSTS, s);
    s.note("rhosts " + get_string());
    send_type(SSH_SMSG_FAILURE);
    expect_type(SSH_CMSG_AUTH_RHOSTS_RSA, s);
    s.note("rhosts-rsa " + get_string());
    packet_get_all();
    s.note(rsa_challenge(s, server_key()) ? "proved" : "not proved");
    // Sent whatever the outcome of the challenge; the note before it is what the test checks.
    send_type(SSH_SMSG_SUCCESS);
    serve_echo(s);
  }, setup);
  testsupport::Pty pty;
  ASSERT_TRUE(start_kerwin_on_pty(pty, {"@" + suid, "-p", std::to_string(server.port()), "-v",
                                        "127.0.0.1"},
                                  {{"ASAN_OPTIONS", "detect_leaks=0"}}));
  // The uids are read only after the session has started, since the client may still need root
  // while it connects and authenticates.
  ASSERT_TRUE(pty.Expect("ready"));
  // In the session the client is the user alone.
  std::string u = std::to_string(user().uid);
  // The saved uid counts as much as the others: were it still 0, the process could become root
  // again.
  EXPECT_EQ(uids_of(pty.Pid()), "\t" + u + "\t" + u + "\t" + u + "\t" + u);
  pty.Send("!");
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_TRUE(has(pty.Err(), "Warning: Kerberos authentication disabled in SUID client."));
  EXPECT_TRUE(has(pty.Err(), "Allocated local port"));
  // The whole log is compared, so the order of the steps counts too. The privileged port shows
  // that root's rights were in use when the connection was made.
  EXPECT_EQ(server.finish(), "ident SSH-1.5-" KERWIN_RELEASE "\nprivileged port\ncipher idea\nuser kwuser\n"
                             "rhosts kwuser\nrhosts-rsa kwuser\nproved\ngot !\n");
  unlink("/etc/kerwin_host_key");
}

} // namespace
