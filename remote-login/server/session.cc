// The session: the requests after authentication, then the child that
// drops its privileges, builds the environment, runs the start-up
// scripts and becomes the user's shell or command.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canohost.h"
#include "channels.h"
#include "cipher.h"
#include "kerwind.h"
#include "krb4server.h"
#include "packet.h"
#include "ttymodes.h"
#include "userfile.h"
#include "util.h"
#include "xmalloc.h"

// Prepares a session from the client's requests and starts the user's program. do_authenticated
// answers requests one by one and keeps what they set up, such as the pty or X11 display, until a
// shell or command request ends its loop. do_exec_pty or do_exec_no_pty then forks: the parent
// runs server_loop, while the child goes on to do_child. There the order matters: connection
// details are read before the sockets are closed, secrets are wiped and groups set before the user
// id changes, and files of the user are opened only afterwards. The child ends in execve or exit
// and never returns to the callers.
#define DEFAULT_PATH "/usr/bin:/bin:/usr/local/bin"
#define MAIL_DIRECTORY "/var/spool/mail"
#define NOLOGIN_FILE "/etc/nologin"
#define MOTD_FILE "/etc/motd"
#define ENVIRONMENT_FILE "/etc/environment"
#define SYSTEM_RC "/etc/kerwinrc"
#define USER_RC ".kerwin/rc"

// Named by the server before the fork, but made by the child; a reset to null in the child does
// not reach the parent.
char *xauthfile = NULL;

// The client's command while a forced command runs instead.
static char *original_command = NULL;

// Answers one request of the preparation phase. Requests for a shell or command get no such reply,
// as do_authenticated returns from them directly.
static void send_reply(int success)
{
  packet_start(success ? SSH_SMSG_SUCCESS : SSH_SMSG_FAILURE);
  packet_send();
  packet_write_wait();
}

// Sets or replaces one variable. The list must end in a null pointer and *envsizep must be its
// allocated number of slots; both the list and the size may change through the pointers.
void child_set_env(char ***envp, unsigned int *envsizep, const char *name, const char *value)
{
  char **env = *envp;
  size_t namelen = strlen(name);
  unsigned int i;
  for (i = 0; env[i]; i++)
    if (strncmp(env[i], name, namelen) == 0 && env[i][namelen] == '=')
      break;
  if (env[i]) {
    // The old entry is freed before the new one is written, so value must not point into it.
    xfree(env[i]);
  } else {
    // A new entry needs its own slot and one for the closing null: with 100 slots, index 98 still
    // fits, and index 99 raises the size to 150.
    if (i >= *envsizep - 1) {
      *envsizep += 50;
      env = *envp = (char **)xrealloc(env, *envsizep * sizeof(char *));
    }
    env[i + 1] = NULL;
  }
  // Room for name, equals sign, value and closing zero: TERM with vt100 takes 4 + 1 + 5 + 1 = 11
  // bytes.
  size_t len = namelen + 1 + strlen(value) + 1;
  env[i] = (char *)xmalloc(len);
  snprintf(env[i], len, "%s=%s", name, value);
}

// Adds the file's NAME=value lines, replacing variables already set. A file that cannot be opened
// is passed over silently, since both files read this way are optional.
void read_environment_file(char ***envp, unsigned int *envsizep, const char *filename)
{
  FILE *f = fopen(filename, "r");
  if (f == NULL)
    return;
  char buf[4096];
  while (fgets(buf, sizeof(buf), f)) {
    char *cp = buf + strspn(buf, " \t");
    if (!*cp || *cp == '#' || *cp == '\n')
      continue;
    char *nl = strchr(cp, '\n');
    if (nl)
      *nl = 0;
    // Only the first equals sign splits: A=b=c sets A to b=c. Quotes and trailing blanks stay part
    // of the value.
    char *eq = strchr(cp, '=');
    if (eq == NULL) {
      fprintf(stderr, "Bad line in %.100s: %.200s\n", filename, cp);
      continue;
    }
    *eq = 0;
    child_set_env(envp, envsizep, cp, eq + 1);
  }
  fclose(f);
}

// Runs a start-up script or the X authority program through the shell,
// writing lines to its input.
static FILE *start_writer(const char *command)
{
  if (debug_flag)
    fprintf(stderr, "Running %s\n", command);
  return popen(command, "w");
}

// Runs one start-up step: the user's script if it exists, else the system's, else the X authority
// program. It needs the new environment and user id in place, because the commands inherit both.
static void run_startup_scripts(const char *home, const char *shell, const char *display,
                                const char *auth_proto, const char *auth_data)
{
  char path[1024], cmd[2048];
  struct stat st;
  snprintf(path, sizeof(path), "%.500s/%s", home, USER_RC);
  const char *script_shell = NULL, *script = NULL;
  // The user's own script runs under the login shell, the system's under /bin/sh; the first found
  // excludes the second.
  if (stat(path, &st) >= 0) {
    script_shell = shell;
    script = path;
  } else if (stat(SYSTEM_RC, &st) >= 0) {
    script_shell = "/bin/sh";
    script = SYSTEM_RC;
  }
  if (script) {
    snprintf(cmd, sizeof(cmd), "%.100s %.600s", script_shell, script);
    FILE *f = start_writer(cmd);
    if (f == NULL) {
      fprintf(stderr, "Could not run %s\n", script);
      return;
    }
    // A script gets the X11 protocol and data as one line on its input, and adding them to an
    // authority file is then left to it, as the function returns before the xauth part.
    if (auth_proto && auth_data)
      fprintf(f, "%s %s\n", auth_proto, auth_data);
    pclose(f);
    return;
  }

  if (!auth_proto || !auth_data || !display)
    return;
  snprintf(cmd, sizeof(cmd), "%.200s -q -", options.xauth_path);
  // If xauth ends early, writing to it would raise SIGPIPE and kill the session child before the
  // shell starts.
  signal(SIGPIPE, SIG_IGN);
  if (debug_flag)
    fprintf(stderr, "Running %.100s add %.100s %.100s %.100s\n", options.xauth_path, display,
            auth_proto, auth_data);
  FILE *f = popen(cmd, "w");
  if (f == NULL) {
    fprintf(stderr, "Could not run %s -q -\n", options.xauth_path);
    signal(SIGPIPE, SIG_DFL);
    return;
  }
  fprintf(f, "add %s %s %s\n", display, auth_proto, auth_data);
  // For a display myhost:10.0 the host part is 6 characters long, and the second entry is named
  // myhost/unix:10.0, for local connections.
  const char *colon = strchr(display, ':');
  if (colon) {
    int hostlen = (int)(colon - display);
    fprintf(f, "add %.*s/unix%s %s %s\n", hostlen, display, colon, auth_proto, auth_data);
    char host[512];
    snprintf(host, sizeof(host), "%.*s", hostlen, display);
    struct hostent *hp = gethostbyname(host);
    // Adds an entry for each address of the host, so that a client program reaching the display by
    // address finds the data too. A failed lookup adds none.
    for (int i = 0; hp && hp->h_addr_list[i]; i++) {
      struct in_addr addr;
      memcpy(&addr, hp->h_addr_list[i], sizeof(addr));
      if (debug_flag)
        fprintf(stderr, "Running %s add %s%s %s %s\n", options.xauth_path, inet_ntoa(addr), colon,
                auth_proto, auth_data);
      fprintf(f, "add %s%s %s %s\n", inet_ntoa(addr), colon, auth_proto, auth_data);
    }
  }
  // pclose waits for xauth to finish, so the entries are in place before the shell starts.
  pclose(f);
  // An ignored signal stays ignored across execve, so the default must be restored for the user's
  // shell.
  signal(SIGPIPE, SIG_DFL);
}

// Closes all descriptors from lowfd up, except keep. With lowfd 3 and keep 7 it closes 3 to 6 and
// then 8 upwards; with keep 3 the first range would be empty and is skipped; with keep -1 nothing
// is spared.
static void close_from(int lowfd, int keep)
{
  if (keep >= lowfd) {
    if (keep > lowfd)
      close_range((unsigned int)lowfd, (unsigned int)keep - 1, 0);
    close_range((unsigned int)keep + 1, ~0U, 0);
  } else {
    close_range((unsigned int)lowfd, ~0U, 0);
  }
}

// The session child, from its fork to the shell.
[[noreturn]] static void do_child(const char *command, struct passwd *pw, const char *term,
                                  const char *display, const char *auth_proto,
                                  const char *auth_data, const char *ttyname)
{
  // While the file exists its text is shown to everyone, but only root gets past it; others leave
  // with status 254, which server_loop reports to the client.
  FILE *f = fopen(NOLOGIN_FILE, "r");
  if (f) {
    fputs("Logins are currently denied by /etc/nologin:\n", stderr);
    char buf[1024];
    while (fgets(buf, sizeof(buf), f))
      fputs(buf, stderr);
    fclose(f);
    if (pw->pw_uid != 0)
      exit(254);
  }

  if (command) {
    if (pw->pw_uid == 0)
      log_msg("executing remote command as root: %.200s", command);
    else
      log_msg("executing remote command as user %.200s", pw->pw_name);
  }

  char *home = xstrdup(pw->pw_dir);
  char *name = xstrdup(pw->pw_name);
  // An empty shell field in the password entry stands for /bin/sh.
  char *shell = xstrdup(*pw->pw_shell ? pw->pw_shell : "/bin/sh");
  // The addresses and ports are collected now because the connection is closed below.
  const char *ip = get_remote_ipaddr();
  char *client_ip = xstrdup(ip ? ip : "UNKNOWN");
  int client_port = get_remote_port();
  int server_port = 0;
  {
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    if (getsockname(packet_get_connection_in(), (struct sockaddr *)&local, &len) >= 0)
      server_port = ntohs(local.sin_port);
  }
  int in = packet_get_connection_in(), out = packet_get_connection_out();
  // These are the child's copies; the parent keeps the connection open. Left open here, they would
  // pass to the user's programs and could hold the connection after the server is gone.
  close(in);
  if (out != in)
    close(out);
  channel_close_all();
  endpwent();
  endhostent();
  packet_set_encryption_key((const unsigned char *)"C7E2A94F0B3D6158E0F4B27A9D3C51E6", 32,
                            SSH_CIPHER_3DES, 0);
  // The fork copied the server's secrets into this process; they are wiped before the user id
  // changes and before any program of the user runs. The random state lies inside the structure,
  // so it is cleared first.
  random_clear(&sensitive_data.random_state);
  wipe(&sensitive_data, sizeof(sensitive_data));

  if (getuid() == 0 || geteuid() == 0) {
    // The groups come before setuid, because a process that has given up root may no longer set
    // them.
    if (setgid(pw->pw_gid) < 0) {
      perror("setgid");
      exit(1);
    }
    if (initgroups(pw->pw_name, pw->pw_gid) < 0) {
      perror("initgroups");
      exit(1);
    }
    endgrent();
    // Spares only the authentication agent's descriptor, so nothing else of the server's reaches
    // the user's programs.
    close_from(3, auth_get_fd());
    if (setuid(pw->pw_uid) < 0)
      fatal("setuid %d: %.100s", (int)pw->pw_uid, strerror(errno));
  }
  // Also covers a server not started as root, which skips the block above and can only serve the
  // user it runs as.
  if (getuid() != pw->pw_uid || geteuid() != pw->pw_uid)
    fatal("Failed to set uids to %d.", (int)pw->pw_uid);

  // The X authority file has a name others can guess: it is made here, as
  // the user, and used only when it is new.
  if (xauthfile) {
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, and mode 0600 gives
    // access to the owner alone.
    int fd = open(xauthfile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
      fprintf(stderr, "Could not make %s: %s\n", xauthfile, strerror(errno));
      // The session goes on without the file: XAUTHORITY is then not set from it below.
      xauthfile = NULL;
    } else {
      close(fd);
    }
  }

  signals_reset();

  krb4_session_tokens(home);

  unsigned int envsize = 100;
  char **env = (char **)xmalloc(envsize * sizeof(char *));
  // child_set_env searches up to the null pointer, so the empty list needs one before the first
  // call.
  env[0] = NULL;
  child_set_env(&env, &envsize, "HOME", home);
  child_set_env(&env, &envsize, "USER", name);
  child_set_env(&env, &envsize, "LOGNAME", name);
  child_set_env(&env, &envsize, "PATH", DEFAULT_PATH);
  char buf[1024];
  snprintf(buf, sizeof(buf), "%.200s/%.50s", MAIL_DIRECTORY, name);
  child_set_env(&env, &envsize, "MAIL", buf);
  child_set_env(&env, &envsize, "SHELL", shell);
  // Lets a forced command see what the client asked for; a client that asked for a shell leaves
  // this unset.
  if (original_command)
    child_set_env(&env, &envsize, "KERWIN_ORIGINAL_COMMAND", original_command);
  const char *tz = getenv("TZ");
  if (tz)
    child_set_env(&env, &envsize, "TZ", tz);
  // Later settings replace earlier ones: these entries can override the basic variables above, but
  // not the connection values set after them.
  for (envstring *ce = custom_environment; ce; ce = ce->next) {
    // Splitting at the equals sign writes a zero into the string, so it is done on a copy.
    char *copy = xstrdup(ce->s);
    char *eq = strchr(copy, '=');
    if (eq) {
      *eq = 0;
      child_set_env(&env, &envsize, copy, eq + 1);
    }
    xfree(copy);
  }
  // Holds address, client port and server port separated by blanks, and ends in 1022 22 for a
  // client port of 1022 and a server port of 22.
  snprintf(buf, sizeof(buf), "%.50s %d %d", client_ip, client_port, server_port);
  child_set_env(&env, &envsize, "KERWIN_CLIENT", buf);
  if (ttyname)
    child_set_env(&env, &envsize, "KERWIN_TTY", ttyname);
  if (term)
    child_set_env(&env, &envsize, "TERM", term);
  if (display)
    child_set_env(&env, &envsize, "DISPLAY", display);
  if (remote_user_name)
    child_set_env(&env, &envsize, "REMOTEUSER", remote_user_name);
  if (ticket)
    child_set_env(&env, &envsize, "KRBTKFILE", ticket);
  if (xauthfile)
    child_set_env(&env, &envsize, "XAUTHORITY", xauthfile);
  if (auth_get_socket_name())
    child_set_env(&env, &envsize, "KERWIN_AUTH_SOCK", auth_get_socket_name());
  // The files come last and can replace any variable set so far, the user's file having the final
  // word. They are opened with the user's rights.
  read_environment_file(&env, &envsize, ENVIRONMENT_FILE);
  snprintf(buf, sizeof(buf), "%.200s/.kerwin/environment", home);
  read_environment_file(&env, &envsize, buf);

  // A missing home directory does not end the session; the shell starts in the directory the
  // process was in.
  if (chdir(home) < 0)
    fprintf(stderr, "Could not chdir to home directory %s: %s\n", home, strerror(errno));

  if (debug_flag) {
    fprintf(stderr, "Environment:\n");
    for (int i = 0; env[i]; i++)
      fprintf(stderr, "  %.200s\n", env[i]);
    fprintf(stderr, "\n");
  }
  // popen and getenv use environ, so the start-up commands and the mail check below see the new
  // environment and not the server's.
  environ = env;

  run_startup_scripts(home, shell, display, auth_proto, auth_data);

  // Takes the name after the last slash: /bin/tcsh gives tcsh, and a shell without a slash is used
  // whole.
  const char *base = strrchr(shell, '/');
  base = base ? base + 1 : shell;
  char *argv[4];
  char login_name[256];
  if (command) {
    // The command is one argument after -c, so the user's shell parses it, quotes and pipes
    // included.
    argv[0] = (char *)base;
    argv[1] = (char *)"-c";
    argv[2] = (char *)command;
    argv[3] = NULL;
  } else {
    const char *mail = getenv("MAIL");
    if (options.check_mail && mail) {
      struct stat st;
      // A missing or empty mailbox means no mail. Mail counts as old only if the file was read
      // after its last change; equal times count as new.
      if (stat(mail, &st) < 0 || st.st_size == 0)
        printf("No mail.\n");
      else if (st.st_atime > st.st_mtime)
        printf("You have mail.\n");
      else
        printf("You have new mail.\n");
      fflush(stdout);
    }
    // A leading dash, as in -tcsh, tells the shell that it is a login shell. Dash, 254 characters
    // and the closing zero fill the 256 bytes.
    snprintf(login_name, sizeof(login_name), "-%.254s", base);
    argv[0] = login_name;
    argv[1] = NULL;
  }
  // execve discards what stdio still holds, so pending output must be written first.
  fflush(NULL);
  execve(shell, argv, env);
  // Reached only if execve failed; the message goes to the client through the child's stderr.
  perror(shell);
  exit(1);
}

// Forks the session's child; in the child, which takes no part in the
// connection's clean-up, logging starts afresh in a session of its own.
static pid_t fork_session_child(void)
{
  pid_t pid = fork();
  if (pid < 0)
    packet_disconnect("fork failed: %.100s", strerror(errno));
  if (pid == 0) {
    fatal_clear_cleanups();
    log_init(av0, debug_flag && !inetd_flag, debug_flag, options.quiet_mode,
             (SyslogFacility)options.log_facility);
    // A session of its own also lets the child take the pty as its controlling terminal, which
    // only a session leader without one can do.
    if (setsid() < 0)
      error("setsid: %.100s", strerror(errno));
  }
  return pid;
}

// Connects the child through three pipes, which keeps its output and error streams apart for the
// client.
static void do_exec_no_pty(const char *command, struct passwd *pw, const char *display,
                           const char *auth_proto, const char *auth_data)
{
  int pin[2], pout[2], perr[2];
  if (pipe(pin) < 0 || pipe(pout) < 0 || pipe(perr) < 0)
    packet_disconnect("Could not create pipes: %.100s", strerror(errno));
  userfile_uninit();
  pid_t pid = fork_session_child();
  if (pid == 0) {
    // If the child kept the writing end of its own input, it would never see the end of that
    // input.
    close(pin[1]);
    if (dup2(pin[0], 0) < 0)
      perror("dup2 stdin");
    close(pin[0]);
    close(pout[0]);
    if (dup2(pout[1], 1) < 0)
      perror("dup2 stdout");
    close(pout[1]);
    close(perr[0]);
    if (dup2(perr[1], 2) < 0)
      perror("dup2 stderr");
    close(perr[1]);
    do_child(command, pw, NULL, display, auth_proto, auth_data, NULL);
  }
  // The parent gives up the child's ends; while it held the writing ends, reading the output would
  // never reach end of file.
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  server_loop(pid, pin[1], pout[0], perr[0], NULL);
}

// Connects the child through the pty, which serves as input, output and error stream in one.
static void do_exec_pty(const char *command, int ptyfd, int ttyfd, const char *ttyname,
                        struct passwd *pw, const char *term, const char *display,
                        const char *auth_proto, const char *auth_data)
{
  userfile_uninit();
  const char *hostname = get_canonical_hostname();
  options.use_login = 0;
  char lasthost[100];
  // Read before the fork, because the child's record_login would otherwise put this login in place
  // of the last one.
  time_t last_login_time = get_last_login_time(pw->pw_uid, pw->pw_name, lasthost,
                                               sizeof(lasthost));

  pid_t pid = fork_session_child();
  if (pid == 0) {
    close(ptyfd);
    // Gets the address of ttyfd and may change it, so the dup2 calls must come after.
    pty_make_controlling_tty(&ttyfd, ttyname);
    if (dup2(ttyfd, 0) < 0)
      error("dup2 stdin failed: %.100s", strerror(errno));
    if (dup2(ttyfd, 1) < 0)
      error("dup2 stdout failed: %.100s", strerror(errno));
    if (dup2(ttyfd, 2) < 0)
      error("dup2 stderr failed: %.100s", strerror(errno));
    close(ttyfd);

    struct sockaddr_in from;
    // When input and output are different descriptors no peer is looked up, and the address is
    // recorded as zero.
    memset(&from, 0, sizeof(from));
    if (packet_get_connection_in() == packet_get_connection_out()) {
      socklen_t fromlen = sizeof(from);
      if (getpeername(packet_get_connection_in(), (struct sockaddr *)&from, &fromlen) < 0)
        fatal("getpeername: %.100s", strerror(errno));
    }
    // Done before do_child gives up the server's rights. The pid recorded here is the one the
    // parent uses for the logout.
    record_login(getpid(), ttyname, pw->pw_name, pw->pw_uid, hostname, &from);

    char path[1024];
    struct stat st;
    snprintf(path, sizeof(path), "%.200s/.hushlogin", pw->pw_dir);
    int quiet_login = stat(path, &st) >= 0;
    // The greeting is for login shells only; a command or a .hushlogin file in the home directory
    // suppresses it.
    if (!quiet_login && command == NULL) {
      if (last_login_time != 0) {
        char when[64];
        // ctime ends its text with a newline, which is cut off below so that the line can go on.
        snprintf(when, sizeof(when), "%s", ctime(&last_login_time));
        char *nl = strchr(when, '\n');
        if (nl)
          *nl = 0;
        if (lasthost[0])
          printf("Last login: %.100s from %.200s\r\n", when, lasthost);
        else
          printf("Last login: %.100s\r\n", when);
      }
      if (options.print_motd) {
        FILE *f = fopen(MOTD_FILE, "r");
        if (f) {
          char line[256];
          while (fgets(line, sizeof(line), f))
            fputs(line, stdout);
          fclose(f);
        }
      }
      // Keeps the order on the terminal: the start-up scripts in do_child write to it directly,
      // past this buffer.
      fflush(stdout);
    }
    do_child(command, pw, term, display, auth_proto, auth_data, ttyname);
  }

  // While the parent held the terminal side open, the master would not report that the last user
  // of it is gone.
  close(ttyfd);
  // A second descriptor for the same pty lets server_loop close the input and go on reading the
  // output.
  int fdout = dup(ptyfd);
  if (fdout < 0)
    packet_disconnect("dup failed: %.100s", strerror(errno));
  pty_cleanup_context context;
  context.ttyname = xstrdup(ttyname);
  context.pid = pid;
  context.alread_cleaned = 0;
  // The context lives on this stack frame, so the registration must be removed before the function
  // returns.
  fatal_add_cleanup(pty_cleanup_proc, &context);
  server_loop(pid, ptyfd, fdout, -1, &context);
  fatal_remove_cleanup(pty_cleanup_proc, &context);
  // The logout is recorded here only while the flag from above is still 0.
  if (!context.alread_cleaned)
    record_logout(pid, ttyname);
  xfree(context.ttyname);
}

void do_authenticated(struct passwd *pw)
{
  // Cancels an alarm still pending from before, which would otherwise strike in the middle of the
  // session.
  alarm(0);
  channel_permit_all_opens();

  int have_pty = 0, ptyfd = -1, ttyfd = -1;
  char ttyname[64] = "";
  char *term = NULL, *display = NULL, *proto = NULL, *data = NULL;
  int compression_level = 0, compression_started = 0;

  // Requests may come in any order; each leaves its result in the variables above, and only a
  // shell or command request leaves the loop.
  for (;;) {
    int type = packet_read();
    int success = 0;
    switch (type) {
    case SSH_CMSG_REQUEST_COMPRESSION: {
      int level = (int)packet_get_int();
      if (compression_started) {
        packet_send_debug("Compression already enabled.");
        break;
      }
      if (level < 1 || level > 9) {
        packet_send_debug("Received illegal compression level %d.", level);
        break;
      }
      // Only noted here; compression starts below, after the reply has gone out uncompressed.
      compression_level = level;
      success = 1;
      break;
    }

    case SSH_CMSG_MAX_PACKET_SIZE: {
      unsigned long size = packet_get_int();
      // Both limits are allowed values: 4096 and 262144 pass, 4095 does not.
      if (size < 4096 || size > 262144) {
        packet_send_debug("Received illegal max packet size %lu.", size);
        break;
      }
      packet_set_max_size((unsigned int)size);
      success = 1;
      break;
    }

    case SSH_CMSG_REQUEST_PTY: {
      if (no_pty_flag) {
        debug("Allocating a pty not permitted for this authentication.");
        break;
      }
      if (have_pty)
        packet_disconnect("Protocol error: you already have a pty.");
      debug("Allocating pty.");
      if (!pty_allocate(&ptyfd, &ttyfd, ttyname, sizeof(ttyname))) {
        error("Failed to allocate pty.");
        // Not fatal: the client gets a failure reply and may still ask for a shell or command,
        // which then runs without a pty.
        break;
      }
      struct group *grp = getgrnam("tty");
      if (grp) {
        // Mode 0620 lets the owner read and write and the tty group only write. Without such a
        // group the other branch uses 0622, which lets everyone write.
        if (fchown(ttyfd, pw->pw_uid, grp->gr_gid) < 0 || fchmod(ttyfd, 0620) < 0)
          error("Could not give %.100s to %.100s: %.100s", ttyname, pw->pw_name, strerror(errno));
      } else {
        if (fchown(ttyfd, pw->pw_uid, pw->pw_gid) < 0 || fchmod(ttyfd, 0622) < 0)
          error("Could not give %.100s to %.100s: %.100s", ttyname, pw->pw_name, strerror(errno));
      }
      term = packet_get_string(NULL);
      // An empty terminal name becomes null, so that do_child leaves TERM unset.
      if (*term == '\0') {
        xfree(term);
        term = NULL;
      }
      // The four sizes must be read in this order, after the name and before the terminal modes,
      // as they lie in the packet.
      int row = (int)packet_get_int();
      int col = (int)packet_get_int();
      int xpixel = (int)packet_get_int();
      int ypixel = (int)packet_get_int();
      pty_change_window_size(ptyfd, row, col, xpixel, ypixel);
      tty_parse_modes(ttyfd);
      have_pty = 1;
      success = 1;
      break;
    }

    case SSH_CMSG_X11_REQUEST_FORWARDING: {
      if (!options.x11_forwarding) {
        packet_send_debug("X11 forwarding disabled in server configuration file.");
        break;
      }
      if (no_x11_forwarding_flag) {
        packet_send_debug("X11 forwarding not permitted for this authentication.");
        break;
      }
      debug("Received request for X11 forwarding with auth spoofing.");
      if (display)
        packet_disconnect("Protocol error: X11 display already set.");
      struct stat st;
      if (stat(options.xauth_path, &st) < 0) {
        packet_send_debug("Remote host has no X11 installed.");
        break;
      }
      proto = packet_get_string(NULL);
      data = packet_get_string(NULL);
      int screen = 0;
      // The screen number is optional: it is read if the client announced it or if bytes are left
      // in the packet, and is otherwise 0.
      if ((packet_get_protocol_flags() & SSH_PROTOFLAG_SCREEN_NUMBER) || packet_get_len() > 0)
        screen = (int)packet_get_int();
      display = x11_create_display_inet(screen);
      if (display == NULL) {
        xfree(proto);
        xfree(data);
        // Null again, so a later request can start anew and the strings are not freed a second
        // time at the end.
        proto = data = NULL;
        break;
      }
      if (krb4_home_in_yex(pw->pw_dir)) {
        char name[4095];
        // For user 1000 and server process 4321 the name is /tmp/Xauth1000_4321, or the same under
        // /ticket if that exists. The pid is the server's, as the child is not forked yet.
        snprintf(name, sizeof(name), "%s/Xauth%d_%d",
                 stat("/ticket", &st) == 0 ? "/ticket" : "/tmp", (int)pw->pw_uid, (int)getpid());
        xauthfile = xstrdup(name);
      }
      success = 1;
      break;
    }

    case SSH_CMSG_AGENT_REQUEST_FORWARDING:
      if (no_agent_forwarding_flag) {
        debug("Authentication agent forwarding not permitted for this authentication.");
        break;
      }
      if (emulation_information & EMU_NO_AGENT_FORWARDING) {
        debug("Authentication agent forwarding denied because the other end uses too old "
              "version.");
        break;
      }
      debug("Received authentication agent forwarding request.");
      success = auth_input_request_forwarding(pw);
      break;

    case SSH_CMSG_PORT_FORWARD_REQUEST:
      if (no_port_forwarding_flag || !options.allow_tcp_forwarding) {
        debug("Port forwarding not permitted for this authentication.");
        break;
      }
      debug("Received TCP/IP port forwarding request.");
      channel_input_port_forward_request(pw->pw_uid == 0);
      success = 1;
      break;

    case SSH_CMSG_EXEC_SHELL:
    case SSH_CMSG_EXEC_CMD: {
      // This also affects server_loop: for an interactive session make_packets_from sends pieces
      // of at most 512 bytes.
      packet_set_interactive(have_pty || display != NULL, options.keepalives);
      char *command = NULL;
      if (type == SSH_CMSG_EXEC_CMD)
        command = packet_get_string(NULL);
      // A forced command wins over both a shell and a command request; the client's own text is
      // kept only for the environment and freed below.
      if (forced_command) {
        original_command = command;
        command = forced_command;
        debug("Executing forced command: %.900s", command);
      } else if (command) {
        debug("Executing command '%.500s'", command);
      } else {
        debug("Forking shell.");
      }
      if (have_pty)
        do_exec_pty(command, ptyfd, ttyfd, ttyname, pw, term, display, proto, data);
      else
        do_exec_no_pty(command, pw, display, proto, data);
      if (original_command) {
        xfree(original_command);
        original_command = NULL;
      } else if (command) {
        xfree(command);
      }
      char *strings[] = {term, display, proto, data};
      for (char *cp : strings)
        if (cp)
          xfree(cp);
      return;
    }

    default:
      // An unknown request gets a failure reply and the loop goes on, unlike in server_loop, where
      // an unknown type ends the connection.
      log_msg("Unknown packet type received after authentication: %d", type);
      break;
    }

    // A refused request may have been read only in part; the rest is dropped so that the next
    // packet starts cleanly.
    if (!success)
      packet_get_all();
    send_reply(success);
    // The level returns to 0, so compression is started once, and the second flag makes later
    // requests for it fail.
    if (compression_level) {
      packet_start_compression(compression_level);
      compression_level = 0;
      compression_started = 1;
    }
  }
}
