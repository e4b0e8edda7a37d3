step_check <- function(fit, ...) stop("todo")
