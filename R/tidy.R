# Coefficients and fit statistics as data frames, for the generics
# package's tidy() and glance() (registered when that package is loaded),
# and odds ratios of the transition slopes.

# Method and argument names are those of the generics.
tidy.qorvel <- function(x, conf.int = FALSE, conf.level = 0.95, # nolint: object_name_linter.
                        exponentiate = FALSE, ...) {
  fun <- "tidy"
  check_flag(conf.int, "conf.int", fun)
  check_flag(exponentiate, "exponentiate", fun)
  check_level(conf.level, fun, "conf.level")
  cf <- stats::coef(x)
  se <- sqrt(diag(stats::vcov(x)))
  z <- cf / se
  out <- data.frame(term = names(cf), estimate = unname(cf), std.error = unname(se),
                    statistic = unname(z), p.value = unname(2 * stats::pnorm(-abs(z))))
  if (conf.int) {
    ci <- stats::confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1])
    out$conf.high <- unname(ci[, 2])
  }
  if (exponentiate) {
    for (column in intersect(c("estimate", "conf.low", "conf.high"), names(out))) {
      out[[column]] <- exp(out[[column]])
    }
  }
  out
}

glance.qorvel <- function(x, ...) { # nolint: object_name_linter.
  ll <- stats::logLik(x)
  data.frame(logLik = as.numeric(ll), AIC = stats::AIC(x), BIC = stats::BIC(x),
             nobs = stats::nobs(x), df = attr(ll, "df"), subjects = x$n_subjects,
             converged = fit_converged(x), evaluations = fit_evaluations(x))
}

# exp() of every covariate and history slope of the transitions, with exp()
# of its Wald limits: one row per move and term, so a slope shared by
# several moves appears once for each.
odds_ratios <- function(fit, level = 0.95) {
  fun <- "odds_ratios"
  if (!inherits(fit, "qorvel")) qstop(fun, "`fit` must be a fit made by qorvel()")
  check_level(level, fun)
  description <- model_description(fit)
  cells <- rbind(block_cells(description, "tx"), block_cells(description, "th"))
  cf <- stats::coef(fit)[cells$parameter]
  se <- sqrt(diag(stats::vcov(fit)))[cells$parameter]
  z <- stats::qnorm(1 - (1 - level) / 2)
  data.frame(move = cells$move, term = cells$term, parameter = cells$parameter,
             odds_ratio = unname(exp(cf)), lower = unname(exp(cf - z * se)),
             upper = unname(exp(cf + z * se)))
}
