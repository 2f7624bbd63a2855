// The logging interface of the SSH programs for the fuzz targets: nothing
// is printed, and fatal ends the input instead of the program (a target
// runs the code under FUZZ_SSH_TRY).  Cleanups are the target's own
// business: none is kept.
//
// The core's allocator is wrapped (-Wl,--wrap of its five functions): with
// fuzz_ssh_track set, what a run under FUZZ_SSH_TRY allocates through it and
// has not freed when fatal ends the run is freed then, as the ended program's exit
// would give it back; a target sets it only where the code keeps nothing
// allocated from one input to the next.
#include "tests/fuzz/sshlog.h"

#include <stdlib.h>
#include <sys/types.h>

#include <unordered_set>

uid_t original_real_uid = 0;
sigjmp_buf *fuzz_ssh_fatal_jump;
bool fuzz_ssh_track;

static std::unordered_set<void *> &live()
{
  static std::unordered_set<void *> *set = new std::unordered_set<void *>;
  return *set;
}

extern "C" {
void *__real__Z7xmallocm(size_t size);
void *__real__Z8xreallocPvm(void *ptr, size_t size);
void __real__Z5xfreePv(void *ptr);
char *__real__Z7xstrdupPKc(const char *str);
void __real__Z10xfree_wipePvm(void *ptr, size_t n);

void *__wrap__Z7xmallocm(size_t size)
{
  void *p = __real__Z7xmallocm(size);
  if (fuzz_ssh_track)
    live().insert(p);
  return p;
}
void *__wrap__Z8xreallocPvm(void *ptr, size_t size)
{
  void *p = __real__Z8xreallocPvm(ptr, size);
  if (fuzz_ssh_track && live().erase(ptr))
    live().insert(p);
  return p;
}
void __wrap__Z5xfreePv(void *ptr)
{
  live().erase(ptr);
  __real__Z5xfreePv(ptr);
}
char *__wrap__Z7xstrdupPKc(const char *str)
{
  char *p = __real__Z7xstrdupPKc(str);
  if (fuzz_ssh_track)
    live().insert(p);
  return p;
}
void __wrap__Z10xfree_wipePvm(void *ptr, size_t n)
{
  live().erase(ptr);
  __real__Z10xfree_wipePvm(ptr, n);
}
}

void fuzz_ssh_try_begins(sigjmp_buf *jump)
{
  live().clear(); // only what this run allocates is its own
  fuzz_ssh_fatal_jump = jump;
}

void fuzz_ssh_try_ended(bool fataled)
{
  fuzz_ssh_fatal_jump = nullptr;
  if (fataled)
    for (void *p : live())
      __real__Z5xfreePv(p);
  live().clear();
}

void log_init(const char *, int, int, int, SyslogFacility) {}
void log_msg(const char *, ...) {}
void log_severity(SyslogSeverity, const char *, ...) {}
void error(const char *, ...) {}
void debug(const char *, ...) {}

[[noreturn]] static void ended(void)
{
  if (fuzz_ssh_fatal_jump == nullptr)
    abort(); // fatal outside a target's run
  siglongjmp(*fuzz_ssh_fatal_jump, 1);
}

void fatal(const char *, ...)
{
  ended();
}

void fatal_severity(SyslogSeverity, const char *, ...)
{
  ended();
}

void fatal_add_cleanup(void (*)(void *), void *) {}
void fatal_remove_cleanup(void (*)(void *), void *) {}
void fatal_clear_cleanups(void) {}
