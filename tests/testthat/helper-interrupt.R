# Interrupting a long call in a child R process (callr), as Ctrl-C would.
#
# No test here depends on how fast the machine is: the child does not race a
# timer, it stops and waits at a point of its choosing until the interrupt
# has been sent, so the interrupt always comes while work remains.

# Runs fun(step = , ...) in a child R process. The child calls step() for
# each step it wants counted (in a progression handler, say); step() writes
# a line to a log, and at the `lines`-th step it waits there until this
# process has sent the child SIGINT. A child that is not over `timeout`
# seconds later fails the test: that is a hang. Returns the child's result
# and the number of steps it took.
interrupt_child_call <- function(fun, args = list(), lines = 1L, timeout = 60) {
  log_file <- tempfile()
  go_file <- tempfile()
  step <- child_step(log_file, go_file, lines)
  job <- callr::r_bg(fun, args = c(list(step = step), args), libpath = .libPaths())
  withr::defer(if (job$is_alive()) job$kill())
  logged <- function() if (file.exists(log_file)) length(readLines(log_file)) else 0L
  await_child(job, function() logged() >= lines)
  expect_true(job$is_alive())
  job$interrupt()
  file.create(go_file)
  finish_child(job, timeout)
  list(result = job$get_result(), lines = logged())
}

# A step() for a child process (see interrupt_child_call()), built in an
# environment of its own so that it travels to the child with nothing else.
# At the `lines`-th call it waits for `go_file` (which the parent writes once
# it has sent SIGINT); if the interrupt is held back meanwhile (the chunk
# runner holds interrupts while it reads relayed progress), it arrives when
# the hold ends. The wait is bounded only against a parent that died.
child_step <- function(log_file, go_file, lines) {
  env <- new.env(parent = baseenv())
  env$log_file <- log_file
  env$go_file <- go_file
  env$lines <- lines
  env$n <- 0L
  local(function() {
    n <<- n + 1L
    cat("step\n", file = log_file, append = TRUE)
    if (n == lines) {
      for (i in seq_len(12000L)) {
        if (file.exists(go_file)) break
        Sys.sleep(0.01)
      }
    }
    invisible(NULL)
  }, envir = env)
}

# Waits until ready() or the child is over; only a hang (`timeout` seconds)
# ends the wait otherwise.
await_child <- function(job, ready, timeout = 120) {
  deadline <- Sys.time() + timeout
  while (job$is_alive() && !ready() && Sys.time() < deadline) Sys.sleep(0.02)
  invisible(ready())
}

# Waits for the child to end; still running after `timeout` seconds is a
# hang, and the test fails.
finish_child <- function(job, timeout = 60) {
  job$wait(timeout * 1000)
  expect_false(job$is_alive())
  if (job$is_alive()) job$kill()
  invisible(NULL)
}

# The blocked signals of process `pid`, from the SigBlk line of its
# /proc/<pid>/status, as a hexadecimal string; NA off Linux.
sigblk <- function(pid = Sys.getpid()) {
  status <- file.path("/proc", pid, "status")
  if (!file.exists(status)) return(NA_character_)
  line <- grep("^SigBlk:", readLines(status), value = TRUE)
  trimws(sub("^SigBlk:", "", line))
}
# Base R alone, so that a future can take it to a worker as it is.
environment(sigblk) <- baseenv()

# Whether a SigBlk mask (see sigblk()) has SIGINT (signal 2, value 2) in it.
sigint_in_mask <- function(mask) {
  last <- strtoi(substring(mask, nchar(mask)), 16L)
  bitwAnd(last, 2L) != 0L
}
