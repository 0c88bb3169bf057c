\name{norvo_runs}
\alias{norvo_runs}
\title{How norvo runs its chains}
\usage{
norvo_runs(chunk = "auto", record_states = FALSE, keep_response = FALSE)
}
\arguments{
\item{chunk}{How many contrasts one future runs: \code{"auto"} (the default:
one future per contrast, its chains run one after another inside it, as
long as there are at most 4 contrasts per worker of the plan; beyond that,
chunks of contrasts that make about 4 futures per worker, since every future
carries the network once and costs its launch), a whole number (1 is one
future per contrast; larger chunks suit thousands of small contrasts), or
\code{"chain"} for one future per contrast and chain (more parallelism for a
few large contrasts). The results do not depend on it.}

\item{record_states}{If \code{TRUE}, every chain also keeps the active
regulators and their coefficients at every recorded sample
(\code{fit$chains[[contrast]][[chain]]}: \code{active}, 1-based rows of
the regulator table, \code{ptr}, 0-based offsets of every sample's entries,
and \code{coef}, their coefficients on the scale of the reported \code{coef}).
Needed for \code{coda::as.mcmc(fit, coef = TRUE)}.}

\item{keep_response}{If \code{TRUE}, the fit keeps the genes x contrasts matrix
of responses the regression explained (\code{fit$response}); by default it
does not, since at 20,000 genes it alone takes 156 KiB per contrast.}
}
\value{
A list of class \code{norvo_runs}.
}
\description{
\code{norvo_runs()} collects the settings of the runs of \code{\link[=norvo]{norvo()}}: how the
chains of the contrasts are grouped into futures, and what the fit keeps
beyond its summaries. Pass its result as \code{runs} to \code{\link[=norvo]{norvo()}}.
}
\details{
Every future carries only the data of its own contrasts and the network
once, runs their chains one after another and sends back summaries
(activity probabilities, scores, coefficient means, the log-likelihood at the recorded samples and the chain
diagnostics), never a per-iteration record. Futures are labelled
\code{"contrast:chains"} (for example \code{"B:1-4"}), so an error names the
contrast and chain that failed and the cause; the futures that are still
running are then collected before the error is raised, so that nothing
keeps computing on the plan, and the registries of \code{future.batchtools}
futures are removed. Each chain has its own random-number stream, derived
from \code{seed} in \code{\link[=norvo]{norvo()}}, so the results are the same whatever the
chunking and the plan.
}
\examples{
norvo_runs(chunk = 10)
}
\seealso{
\code{\link[=norvo]{norvo()}}
}
