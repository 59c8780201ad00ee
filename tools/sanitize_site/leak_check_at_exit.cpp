// Preloaded by tools/sanitize after the sanitizer runtime into every process
// of the run: runs LeakSanitizer's exit-time leak check itself and records
// that it completed.
//
// The leak checker says nothing when it finds no leak, and its exit handler
// is a no-op once the check has run, so a process whose check never ran
// looks like one that is clean. Here the check runs from an exit handler of
// this library (registered before any module is loaded, so it runs after
// their static destructors and after the interpreter has finalised); a leak,
// or the checker's own failure, ends the process inside the call with a
// report. Only a check that completed reaches the line written to
// $QUVO_LEAK_CHECK_DONE.<pid>, which the script reads for the pytest process.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" void __lsan_do_leak_check(void);

namespace {

void write_done_record() {
  const char* prefix = std::getenv("QUVO_LEAK_CHECK_DONE");
  if (!prefix) return;
  char path[4096];
  const int pid = static_cast<int>(getpid());
  if (std::snprintf(path, sizeof path, "%s.%d", prefix, pid) >= static_cast<int>(sizeof path))
    return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[128];
  const int n = std::snprintf(line, sizeof line,
                              "LeakSanitizer: leak check at exit of process %d completed: "
                              "no leaks\n",
                              pid);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

void check_leaks_at_exit() {
  __lsan_do_leak_check();  // returns only when the check completed and found no leak
  write_done_record();
}

__attribute__((constructor)) void register_leak_check() { std::atexit(check_leaks_at_exit); }

}  // namespace
