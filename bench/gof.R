# The goodness-of-fit test's calibration and power, on cohorts simulated in
# plain R from a discrete-time chain on a yearly lattice (healthy 1, ill 2,
# dead 3, recovery allowed), 300 subjects visited at years 0, 1, 4, 5 and 8
# (intervals of one and three years):
# - correct: a Markov chain, fitted by the same Markov model; the p-values
#   of GOF_DATASETS (200) data sets should be close to uniform
#   (Kolmogorov-Smirnov);
# - wrong: the ill die faster the longer they have been ill (logit of the
#   yearly death probability -4.5 + 1.5 x years ill), fitted by a Markov
#   model; the test should reject.
# Each test draws GOF_B (49) data sets from its fit and refits them. The
# data sets run over GOF_CORES (4) forked processes.
# Usage: Rscript bench/gof.R OUT.csv   (against an installed qorvel)
# Never part of the tests: slow, and Monte-Carlo figures. As measured (3
# processes, 209 s): under the correct model Kolmogorov-Smirnov D = 0.057
# (p = 0.54), 4.5% of p-values below 0.05; the wrong model rejected at 0.05
# in 37 of 40 data sets (92.5%); one gof() with 49 refits about 2.2 s.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "gof.csv"
datasets <- as.integer(Sys.getenv("GOF_DATASETS", "200"))
wrong_datasets <- as.integer(Sys.getenv("GOF_WRONG_DATASETS", "40"))
B <- as.integer(Sys.getenv("GOF_B", "49"))
cores <- as.integer(Sys.getenv("GOF_CORES", "4"))
options(qorvel.progress = FALSE)

transitions <- rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0))
visits <- c(0, 1, 4, 5, 8)

# One yearly step of the chain from state s after `ill` years ill.
step <- function(s, ill, duration_effect) {
  eta <- if (s == 1) c(-1.6, -3.5) else c(-1.5, if (duration_effect) -4.5 + 1.5 * ill else -2.2)
  to <- if (s == 1) c(2, 3) else c(1, 3)
  p <- c(1, exp(eta)) / (1 + sum(exp(eta)))
  sample(c(s, to), 1, prob = p)
}

cohort_of <- function(n, duration_effect) {
  do.call(rbind, lapply(seq_len(n), function(i) {
    s <- 1
    ill <- 0
    path <- s
    for (t in seq_len(max(visits))) {
      if (s != 3) {
        new <- step(s, ill, duration_effect)
        ill <- if (new == 2) ill + 1 else 0
        s <- new
      }
      path <- c(path, s)
    }
    state <- path[visits + 1]
    # Nobody is visited after the first visit that records death.
    last <- match(3, state, nomatch = length(state))
    data.frame(id = i, years = visits[seq_len(last)], state = state[seq_len(last)])
  }))
}

one <- function(i, duration_effect) {
  set.seed(1000 + i + if (duration_effect) 1e5 else 0)
  d <- cohort_of(300, duration_effect)
  fit <- suppressWarnings(qorvel(state ~ years, subject = id, data = d,
                                 transitions = transitions))
  clock <- proc.time()[["elapsed"]]
  g <- gof(fit, B = B, seed = i)
  data.frame(scenario = if (duration_effect) "wrong" else "correct", dataset = i,
             statistic = g$statistic, p = g$p.value, cells = nrow(g$cells),
             failed = g$failed, seconds = proc.time()[["elapsed"]] - clock)
}

run <- function(n, duration_effect) {
  do.call(rbind, parallel::mclapply(seq_len(n), one, duration_effect = duration_effect,
                                    mc.cores = cores, mc.preschedule = FALSE))
}

clock <- proc.time()[["elapsed"]]
results <- rbind(run(datasets, FALSE), run(wrong_datasets, TRUE))
utils::write.csv(results, out, row.names = FALSE)

correct <- results[results$scenario == "correct", ]
wrong <- results[results$scenario == "wrong", ]
# p-values of B simulations lie on the grid k / (B + 1); jittering them
# within their grid cell makes them continuous for the Kolmogorov-Smirnov test.
set.seed(1)
jittered <- correct$p - stats::runif(nrow(correct), 0, 1 / (B + 1))
ks <- suppressWarnings(stats::ks.test(jittered, "punif"))
cat(sprintf("correct model: %d data sets, Kolmogorov-Smirnov D = %.3f, p = %.3f; ",
            nrow(correct), ks$statistic, ks$p.value),
    sprintf("share of p-values below 0.05: %.3f, below 0.1: %.3f\n",
            mean(correct$p <= 0.05), mean(correct$p <= 0.1)), sep = "")
cat(sprintf("wrong model (time-in-state effect): %d data sets, rejected at 0.05: %.3f, ",
            nrow(wrong), mean(wrong$p <= 0.05)),
    sprintf("median p %.3f\n", stats::median(wrong$p)), sep = "")
cat(sprintf("one gof() with %d refits: median %.2f s; whole run %.0f s on %d processes\n",
            B, stats::median(results$seconds), proc.time()[["elapsed"]] - clock, cores))
if (ks$p.value < 0.01) cat("WARNING: the p-values under the correct model are not uniform\n")
if (mean(wrong$p <= 0.05) < 0.5) cat("WARNING: the test rarely rejects the wrong model\n")
