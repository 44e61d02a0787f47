/* A program for the launcher's tests to run: it shows what the launcher handed it.
 *   env NAME           prints "NAME=value", or "NAME unset"
 *   symbol NAME        prints "NAME present", or "NAME absent": whether a library defining
 *                      it is loaded in this process
 *   signal-parent SIG  sends SIG (INT, TERM or USR1) to its parent, the launcher, and waits
 *                      to be ended by the signal passed back; exits 3 if it never comes
 *   count-interrupts   prints "ready", waits for a SIGINT, then sends SIGUSR1 to its parent
 *                      and waits for it to come back: any SIGINT passed on by the parent
 *                      arrives before it. Prints "interrupts N" with the SIGINTs received.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t interrupts = 0;
static volatile sig_atomic_t user_signals = 0;

static void CountInterrupt(int signal_number) {
  (void)signal_number;
  ++interrupts;
}

static void CountUserSignal(int signal_number) {
  (void)signal_number;
  ++user_signals;
}

/* Waits, a minute at most, until `*counter` is not 0. */
static void AwaitSignal(volatile sig_atomic_t* counter) {
  for (int waited = 0; waited < 6000 && *counter == 0; ++waited) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}

static int SignalNumber(const char* name) {
  if (strcmp(name, "INT") == 0) return SIGINT;
  if (strcmp(name, "TERM") == 0) return SIGTERM;
  if (strcmp(name, "USR1") == 0) return SIGUSR1;
  fprintf(stderr, "probe: unknown signal %s\n", name);
  exit(100);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "env") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      const char* value = getenv(name);
      if (value != NULL) {
        printf("%s=%s\n", name, value);
      } else {
        printf("%s unset\n", name);
      }
    } else if (strcmp(argv[i], "symbol") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      printf("%s %s\n", name, dlsym(RTLD_DEFAULT, name) != NULL ? "present" : "absent");
    } else if (strcmp(argv[i], "signal-parent") == 0 && i + 1 < argc) {
      kill(getppid(), SignalNumber(argv[++i]));
      /* The default disposition ends this process when the signal comes back; a minute is
       * far longer than that can take. */
      for (int waited = 0; waited < 600; ++waited) {
        const struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
      }
      return 3;
    } else if (strcmp(argv[i], "count-interrupts") == 0) {
      signal(SIGINT, CountInterrupt);
      signal(SIGUSR1, CountUserSignal);
      printf("ready\n");
      AwaitSignal(&interrupts);
      kill(getppid(), SIGUSR1);
      AwaitSignal(&user_signals);
      printf("interrupts %d\n", (int)interrupts);
    } else {
      fprintf(stderr, "probe: unknown command %s\n", argv[i]);
      return 100;
    }
  }
  return 0;
}
