# Interrupting a long call in a child R process (callr), as Ctrl-C would.

# Runs fun(log_file = , ...) in a child R process; the child writes a line to
# `log_file` for each step it wants counted. Once `lines` lines are there
# (and `delay` seconds more) the child gets SIGINT. A child that is not over
# `timeout` seconds later fails the test: that is a hang. Returns the child's
# result and the number of lines it wrote.
interrupt_child_call <- function(fun, args = list(), lines = 1L, delay = 0, timeout = 60) {
  log_file <- tempfile()
  job <- callr::r_bg(fun, args = c(list(log_file = log_file), args), libpath = .libPaths())
  withr::defer(if (job$is_alive()) job$kill())
  logged <- function() if (file.exists(log_file)) length(readLines(log_file)) else 0L
  deadline <- Sys.time() + 60
  while (job$is_alive() && logged() < lines && Sys.time() < deadline) Sys.sleep(0.02)
  Sys.sleep(delay)
  expect_true(job$is_alive())
  job$interrupt()
  job$wait(timeout * 1000)
  expect_false(job$is_alive())
  list(result = job$get_result(), lines = logged())
}
