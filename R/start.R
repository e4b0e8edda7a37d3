# Starting values from the data: for each permitted move, the observed rate
# of that move between consecutive observed visits per lattice step at risk,
# turned into the per-step logit of the chosen step. Slopes start at 0 and
# logit misclassification at a small error probability. `start` and
# `misclassification$start` override these by name.

crude_error_probability <- 0.05

crude_start <- function(params, layout, obs, model, misc, step) {
  per_step <- crude_move_rates(obs, model, step)
  eta <- crude_logits(per_step, model)
  params <- set_block_start(params, layout$blocks$ti, "ti", eta)
  if (misc$type == misc_kind[["logit"]]) {
    errors <- tabulate(misc$from, model$S)[misc$from]
    e <- crude_error_probability
    params <- set_block_start(params, layout$blocks$mi, "mi", log(e / (1 - errors * e)))
  }
  params
}

# Per-step probabilities of each permitted move (one per transition label):
# moves counted between consecutive observed visits, over the lattice steps
# spent at risk in the state left (the whole gap counts as at risk, so fast
# returns are undercounted: a crude estimate, as starting values need).
crude_move_rates <- function(obs, model, step) {
  S <- model$S
  seen <- !is.na(obs$state)
  code <- obs$code[seen]
  state <- obs$state[seen]
  k <- lattice_index(obs$time[seen], step)
  pair <- which(diff(code) == 0)
  from <- state[pair]
  to <- state[pair + 1L]
  steps <- k[pair + 1L] - k[pair]
  at_risk <- vapply(seq_len(S), function(r) sum(steps[from == r]), numeric(1))
  moves <- vapply(seq_along(model$labels), function(j) {
    sum(from == model$from[j] & to == model$to[j])
  }, numeric(1))
  # Half a move where none was seen keeps every logit finite.
  rate <- (moves + 0.5) / (at_risk[model$from] + 1)
  # At most 90% of a step's probability leaves a state.
  leaving <- tapply(rate, model$from, sum)[as.character(model$from)]
  ifelse(leaving > 0.9, rate * 0.9 / leaving, rate)
}

# Multinomial logits of per-step probabilities, staying as reference.
crude_logits <- function(rate, model) {
  leaving <- tapply(rate, model$from, sum)[as.character(model$from)]
  as.vector(log(rate / (1 - leaving)))
}

# The intercepts of one block from one value per cell (cells sharing a
# parameter through a constraint take their mean).
set_block_start <- function(params, block, name, cell_values) {
  rows <- which(params$block == name & !params$hidden)
  con <- block$con[1, ]
  for (k in seq_along(rows)) params$value[rows[k]] <- mean(cell_values[con == k])
  params
}
