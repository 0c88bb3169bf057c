# Generates data/norvo_example.rda, the simulated example data set.
#
# Run from the top of the package sources with norvo installed:
#   Rscript data-raw/norvo_example.R
library(norvo)

norvo_example <- simulate_norvo(
  n_genes = 2000, n_tf = 40, n_mirna = 30, n_active = 6, n_rep = 3,
  effect = 1, noise = 0.5, missing = 0.1,
  n_targets = c(20, 150), twin_frac = 0.2, twin_overlap = 0.8,
  reg_effect = 1.5, reg_shift_frac = 1, reg_noise = 0.3,
  conditions = c("control", "treated"), seed = 2024
)

# Three decimals are far below the noise and keep the file small.
norvo_example$expr <- round(norvo_example$expr, 3)
norvo_example$regulator_expr <- round(norvo_example$regulator_expr, 3)
norvo_example$effects <- round(norvo_example$effects, 3)

dir.create("data", showWarnings = FALSE)
save(norvo_example, file = file.path("data", "norvo_example.rda"),
     compress = "xz")
