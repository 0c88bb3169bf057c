# The three kinds of regulators, as the native routines name them (T: TFs,
# S: miRNAs, Q: other regulators), and their types in the user's tables.

kinds <- c("T", "S", "Q")

kind_type <- c(T = "tf", S = "mirna", Q = "other")
