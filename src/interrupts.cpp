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
// Nothing here scores or touches data; it only changes the signal mask of
// the calling thread (R's main thread).

#include <R.h>
#include <Rinternals.h>

#ifndef _WIN32
#include <signal.h>
#endif

// tavi_hold_sigint(hold): blocks SIGINT when `hold` is TRUE, unblocks it when
// FALSE. Returns whether it was blocked before, so that calls nest.
extern "C" SEXP tavi_hold_sigint(SEXP hold) {
  if (TYPEOF(hold) != LGLSXP || XLENGTH(hold) != 1 || LOGICAL(hold)[0] == NA_LOGICAL)
    Rf_error("`hold` must be TRUE or FALSE");
  int was = 0;
#ifndef _WIN32
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(LOGICAL(hold)[0] ? SIG_BLOCK : SIG_UNBLOCK, &set, &old);
  was = sigismember(&old, SIGINT) == 1;
#endif
  return Rf_ScalarLogical(was);
}
