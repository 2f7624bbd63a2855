// Benchmark (not a test; run by hand): data piped through kerwin to
// kerwind's "cat" and back to /dev/null (kerwin's own count of what came
// back is checked), once per cipher, beside the cipher's own speed
// measured in the same run.  The figures are MB/s of payload; the cipher's
// figure is for encrypting and decrypting each byte once, which is what
// each end of the connection does with it, taken just before and just
// after the transfer (the mean of the two, so that a change of the
// machine's load during the run weighs on both figures alike).
//
// The last two columns set each end's CPU time against the cipher's own:
// megabytes per CPU second of kerwin, and of kerwind with its cat, over
// the cipher's megabytes per CPU second.  Elapsed time on a loaded machine
// also counts the time an end waited for a CPU; CPU time counts the work.
//
// The two ends run on separate halves of the machine's CPUs, as on two
// machines: kerwin and the program feeding it on one, kerwind and cat on
// the other.  Left to itself the scheduler tends to put the processes of
// such a pipeline on one CPU, where they take turns.
//
//   build/programs/bin/client_kerwind_bench            # 256 MB each
//   KERWIN_BENCH_MB=64 build/programs/bin/client_kerwind_bench
//   KERWIN_BENCH_CIPHERS=blowfish build/programs/bin/client_kerwind_bench
//   KERWIN_BENCH_SPLIT=0 build/programs/bin/client_kerwind_bench   # one CPU set
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "cipher.h"
#include "harness.h"
#include "world.h"

using world::Kerwin;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Speed {
  double wall; // MB/s of elapsed time
  double cpu;  // MB per second of this thread's CPU time
};

double thread_cpu_seconds()
{
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The speed of encrypting and then decrypting mb megabytes in 16 KB calls.
Speed cipher_speed(int cipher, int mb)
{
  unsigned char key[32];
  for (int i = 0; i < 32; i++)
    key[i] = (unsigned char)(i * 13 + 1);
  CipherContext enc, dec;
  cipher_set_key(&enc, cipher, key, 32, 1);
  cipher_set_key(&dec, cipher, key, 32, 0);
  std::vector<unsigned char> buf(16384, 0x5a);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < mb * 64; i++) {
    cipher_encrypt(&enc, buf.data(), buf.data(), (unsigned int)buf.size());
    cipher_decrypt(&dec, buf.data(), buf.data(), (unsigned int)buf.size());
  }
  return {mb / seconds_since(start), mb / (thread_cpu_seconds() - cpu_start)};
}

// The CPU time of the children a process has waited for (its own children
// and theirs, once reaped), from /proc.
double reaped_cpu_seconds(pid_t pid)
{
  std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  unsigned long long cutime = 0, cstime = 0;
  if (close == std::string::npos ||
      sscanf(stat.c_str() + close + 1,
             " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %llu %llu", &cutime,
             &cstime) != 2)
    return -1;
  return (double)(cutime + cstime) / (double)sysconf(_SC_CLK_TCK);
}

double cpu_seconds(const struct rusage &u)
{
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 +
         (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6;
}

std::vector<std::string> ciphers_to_run()
{
  const char *only = getenv("KERWIN_BENCH_CIPHERS");
  if (only == nullptr)
    return {"idea", "3des", "blowfish"};
  std::vector<std::string> out;
  std::string list = only;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at)
      out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Puts the server's processes (those the listener forks from now on) on
// every other CPU of this process's set, and this process (with the kerwin
// it starts) on the rest.
void split_cpus(pid_t server)
{
  cpu_set_t all, client, server_side;
  CPU_ZERO(&client);
  CPU_ZERO(&server_side);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all))
      CPU_SET(c, n++ % 2 ? &server_side : &client);
  if (n < 2)
    return;
  ASSERT_EQ(sched_setaffinity(server, sizeof(server_side), &server_side), 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof(client), &client), 0);
}

TEST_F(Kerwin, Throughput)
{
  const char *env = getenv("KERWIN_BENCH_MB");
  int mb = env ? atoi(env) : 256;
  const char *split = getenv("KERWIN_BENCH_SPLIT");
  identity(".kerwin/identity", 0, "", "plain");
  start();
  if (split == nullptr || atoi(split) != 0)
    split_cpus(server.pid());
  printf("%d MB through kerwin and kerwind's cat and back, per cipher:\n", mb);
  printf("%-9s %12s %12s %7s %8s %10s %10s\n", "cipher", "kerwin MB/s", "cipher MB/s",
         "ratio", "kerwin", "kerwin", "server");
  printf("%-9s %12s %12s %7s %8s %10s %10s\n", "", "", "", "", "CPU", "per CPU s",
         "per CPU s");
  for (const std::string &cipher : ciphers_to_run()) {
    const char *name = cipher.c_str();
    ASSERT_NE(cipher_number(name), -1) << name;
    Speed before = cipher_speed(cipher_number(name), 32);
    struct rusage start_use, end_use;
    getrusage(RUSAGE_CHILDREN, &start_use);
    double server_start = reaped_cpu_seconds(server.pid());
    size_t mark = sb.log_mark();
    auto begin = std::chrono::steady_clock::now();
    harness::Result r = harness::run_kerwin_stream(
        args({"-v", "-c", name, "127.0.0.1", "cat"}), (size_t)mb << 20, nullptr, nullptr);
    double elapsed = seconds_since(begin);
    getrusage(RUSAGE_CHILDREN, &end_use);
    Speed after = cipher_speed(cipher_number(name), 32);
    double reference = (before.wall + after.wall) / 2;
    double reference_cpu = (before.cpu + after.cpu) / 2;
    double speed = mb / elapsed;
    ASSERT_EQ(r.status, 0) << r.err;
    // The output went to /dev/null: kerwin's own count says it all came.
    size_t at = r.err.find("Transferred: stdin ");
    unsigned long sent = 0, received = 0;
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + at, "Transferred: stdin %lu, stdout %lu", &sent, &received),
              2);
    ASSERT_EQ(received, (unsigned long)mb << 20) << r.err.substr(at, 200);
    // The connection's process (kerwind, with the cat it waited for) is
    // counted in the listener's figures once the listener has reaped it.
    pid_t connection = sb.connection_pid(mark);
    ASSERT_GT(connection, 0);
    ASSERT_TRUE(sb.wait_gone(connection));
    std::string proc = "/proc/" + std::to_string(connection);
    for (long spins = 0; access(proc.c_str(), F_OK) == 0 && spins < 100000000; spins++)
      sched_yield();
    double server_cpu = reaped_cpu_seconds(server.pid()) - server_start;
    double kerwin_cpu = cpu_seconds(end_use) - cpu_seconds(start_use);
    // Each end's work per byte against the cipher's alone, in CPU time: a
    // figure the machine's load hardly moves.
    printf("%-9s %12.1f %12.1f %7.2f %7.0f%% %10.2f %10.2f\n", name, speed, reference,
           speed / reference, 100 * kerwin_cpu / elapsed, mb / kerwin_cpu / reference_cpu,
           mb / server_cpu / reference_cpu);
  }
}

} // namespace
