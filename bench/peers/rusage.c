/* Runs a command and reports what the system accounted for it.
 *   rusage [-n N] OUT COMMAND [ARG ...]
 * runs COMMAND N times (default 1) one after the other, its output to
 * /dev/null, and appends to OUT one line: mean user, system and wall
 * seconds per run, and the largest peak RSS in kilobytes. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  long runs = 1;
  int at = 1;
  if (argc > 2 && strcmp(argv[1], "-n") == 0) {
    runs = atol(argv[2]);
    at = 3;
  }
  if (argc - at < 2 || runs < 1) return 2;
  const char* out = argv[at];
  char** command = argv + at + 1;
  double user = 0, sys = 0, wall = 0;
  long peak = 0;
  for (long i = 0; i < runs; ++i) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execvp(command[0], command);
      _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    user += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    sys += usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    wall += (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
    if (i == runs - 1 && WIFEXITED(status)) {
      FILE* f = fopen(out, "a");
      if (!f) return 1;
      fprintf(f, "%.6f %.6f %.6f %ld %d\n", user / runs, sys / runs, wall / runs, peak, WEXITSTATUS(status));
      fclose(f);
    } else if (i == runs - 1) {
      FILE* f = fopen(out, "a");
      if (!f) return 1;
      fprintf(f, "%.6f %.6f %.6f %ld %d\n", user / runs, sys / runs, wall / runs, peak, 128 + WTERMSIG(status));
      fclose(f);
    }
  }
  return 0;
}
