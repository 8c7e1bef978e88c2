/* reaper CMD [ARGS...]
 *
 * Runs CMD as its only child and stays the child subreaper of everything CMD
 * starts, so helpers that detach themselves (double forks, daemons) remain in
 * one process tree that the bench can measure and end. Just before the exec
 * it writes "exec <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns>" to descriptor 3
 * when that is open: the second maps a page's own clock onto the first.
 * SIGTERM and SIGINT are passed on to CMD. It exits with CMD's status once
 * every descendant is gone. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t child = -1;

static void pass_on(int sig) {
  if (child > 0) kill(child, sig);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: reaper CMD [ARGS...]\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    perror("reaper: PR_SET_CHILD_SUBREAPER");
    return 2;
  }
  const int report = fcntl(3, F_GETFD) != -1 ? 3 : -1;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = pass_on;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  child = fork();
  if (child < 0) {
    perror("reaper: fork");
    return 2;
  }
  if (child == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (report >= 0) {
      struct timespec mono, real;
      clock_gettime(CLOCK_MONOTONIC, &mono);
      clock_gettime(CLOCK_REALTIME, &real);
      dprintf(report, "exec %lld %lld\n", (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec,
              (long long)real.tv_sec * 1000000000LL + real.tv_nsec);
      close(report);
    }
    execvp(argv[1], argv + 1);
    perror("reaper: exec");
    _exit(127);
  }
  if (report >= 0) close(report);

  int status = 0;
  int result = 0;
  for (;;) {
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  /* ECHILD: nobody left */
    }
    if (pid == child) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      child = -1;
    }
  }
  return result;
}
