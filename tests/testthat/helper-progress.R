# The progress steps a call signals through progressr ("update"
# progressions), with progress reporting on as in an interactive session.
# The caller skips when progressr is not installed.
progress_steps <- function(expr) {
  withr::local_options(progressr.enable = TRUE)
  steps <- 0L
  withCallingHandlers(expr, progression = function(p) {
    if (identical(p$type, "update")) steps <<- steps + 1L
  })
  steps
}
