// Holding back SIGINT while the chunk runner talks to a worker.
//
// suspendInterrupts() is not enough there: while R waits in select() for a
// socket to take or give more bytes, its SIGINT handler jumps straight out
// of the wait and raises the interrupt, suspended or not. A message to or
// from a worker cut off that way leaves the connection half-written (or
// half-read), and the next call that uses that worker hangs. With SIGINT
// blocked at the process level, the signal stays pending and R's handler
// sees it only when the runner unblocks it, after the message is whole; the
// interrupt then arrives as usual.
//
// Only in a process with one thread (checked on every hold, on Linux; not
// done elsewhere): with other threads (a threaded BLAS, say) the kernel
// would hand a SIGINT that the main thread blocks to one of them, and R's
// handler for a select() wait jumps back into the main thread's stack,
// which from another thread would be far worse than a hang. There the
// runner keeps to suspendInterrupts() alone.
//
// An interrupt that came just before the hold can still be waiting in R's
// own flag (R looks at it only every so often): R's socket wait acts on that
// flag as well, so the hold moves it into the kernel, as a SIGINT that stays
// pending while blocked and reaches R's handler again at the release.
//
// Nothing here scores or touches data; it only changes the signal mask of
// the calling thread (R's main thread) and that one flag.

#include <cstdio>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
// R_interrupts_pending is declared with the graphics device interface.
#include <R_ext/GraphicsEngine.h>

#ifndef _WIN32
#include <signal.h>
#endif

// The number of threads of this process from /proc/self/status, or 0 when
// it cannot be read.
static int thread_count() {
#if defined(__linux__)
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int n = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      if (std::sscanf(line + 8, "%d", &n) != 1) n = 0;
      break;
    }
  }
  std::fclose(f);
  return n;
#else
  return 0;
#endif
}

// tavi_hold_sigint(hold): with `hold` TRUE, blocks SIGINT if this process
// has one thread (and moves an interrupt waiting in R's flag into the
// kernel, see above); with FALSE, unblocks it, and a SIGINT that came
// meanwhile reaches R's handler right away. Returns whether SIGINT was
// blocked before the call (TRUE also when it could not be blocked, so that
// the caller has nothing to undo), so that calls nest. The caller holds R's
// interrupts suspended from before the block until after the release (see
// hold_interrupts()).
extern "C" SEXP tavi_hold_sigint(SEXP hold) {
  if (TYPEOF(hold) != LGLSXP || XLENGTH(hold) != 1 || LOGICAL(hold)[0] == NA_LOGICAL)
    Rf_error("`hold` must be TRUE or FALSE");
  int was = 1;
#ifndef _WIN32
  const bool block = LOGICAL(hold)[0];
  if (!block || thread_count() == 1) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, &old);
    was = sigismember(&old, SIGINT) == 1;
    // Only this thread writes the flag now: R's handler, the other writer,
    // cannot run while SIGINT is blocked in a one-thread process.
    if (block && !was && R_interrupts_pending) {
      R_interrupts_pending = 0;
      raise(SIGINT);
    }
  }
#endif
  return Rf_ScalarLogical(was);
}
