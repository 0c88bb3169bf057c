# Example inference on the simulated data that ship with norvo: fits the
# model, prints the top regulators per contrast and writes the plots to
# norvo-example.png in the current folder.
suppressPackageStartupMessages(library(norvo))
data(norvo_example, package = "norvo")
ex <- norvo_example

cat(sprintf("norvo %s: %d genes x %d samples, %d network edges\n",
            as.character(utils::packageVersion("norvo")), nrow(ex$expr), ncol(ex$expr),
            nrow(ex$network)))
fit <- norvo(expr = ex$expr, condition = ex$condition, network = ex$network,
             regulator_expr = ex$regulator_expr, seed = 1)
print(fit)

planted <- unique(ex$truth[ex$truth$active == 1, c("source", "type", "condition")])
cat("\nPlanted active regulators:\n")
print(planted, row.names = FALSE)

png_file <- file.path(getwd(), "norvo-example.png")
grDevices::png(png_file, width = 1200, height = 600)
graphics::par(mfrow = c(1, 2))
plot(fit, which = "trace")
plot(fit, which = "activity")
invisible(grDevices::dev.off())
cat("\nPlots written to", png_file, "\n")
