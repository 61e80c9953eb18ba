# Genome-scale discoveries of test_orderings() with its default arguments on
# a realistic simulated expression set (tools/expression-set.R: 12625
# probes, stages of 19/36/23/12, 12 % of probes differing, 6 % with values
# at a detection limit), next to null = "pooled", B = 100, and
# Kruskal-Wallis + BH for scale; then the same with the stages shuffled,
# where nothing should be found. Sequential plan, one process.
#
# Usage: R_LIBS=<lib with Tavi installed> Rscript tools/genome-fdr.R
suppressPackageStartupMessages(library(Tavi))
source(file.path("tools", "expression-set.R"))
tables <- function(sizes) {
  list(lpr = lapply(sizes, function(n) log(seq_len(n) / (n + 1))),
       upr = lapply(sizes, function(n) log((n + 1 - 0:n) / (n + 1))))
}
cat(sprintf("%-9s %-26s %6s %6s %6s %8s\n", "stages", "call", "tested", "q<=.05", "true",
            "seconds"))
for (shuffle in c(FALSE, TRUE)) {
  d <- expression_set(shuffle = shuffle)
  tab <- tables(d$sizes)
  calls <- list(
    "defaults" = function() test_orderings(d$x, tab$lpr, tab$upr, groups = d$groups),
    "null = pooled, B = 100" = function() {
      test_orderings(d$x, tab$lpr, tab$upr, groups = d$groups, null = "pooled", B = 100)
    })
  for (name in names(calls)) {
    set.seed(1)
    time <- system.time(res <- suppressMessages(calls[[name]]()))[["elapsed"]]
    found <- which(res$q.value <= 0.05)
    cat(sprintf("%-9s %-26s %6d %6d %6d %8.1f\n", if (shuffle) "shuffled" else "real",
                name, sum(!is.na(res$p.value)), length(found),
                if (shuffle) 0L else sum(d$truth[found]), time))
  }
  kw <- apply(d$x, 1, function(r) {
    if (length(unique(r)) < 2L) NA_real_ else stats::kruskal.test(r, d$groups)$p.value
  })
  q <- stats::p.adjust(kw, "BH")
  found <- which(q <= 0.05)
  cat(sprintf("%-9s %-26s %6d %6d %6d %8s\n", if (shuffle) "shuffled" else "real",
              "Kruskal-Wallis + BH", sum(!is.na(kw)), length(found),
              if (shuffle) 0L else sum(d$truth[found]), "-"))
}
