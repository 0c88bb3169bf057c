# Faults on workers: how fast a fit comes back after an interrupt, a time
# limit or a killed worker on a multisession plan, what it says, and how
# long the next fit on the same workers takes beside a fit on fresh,
# warm workers.
#
# Each fault runs in its own child R session (Rscript) with
# plan(multisession, workers = --workers): the child warms its workers with
# one fit, times a second one ("fresh"), starts a long fit (4 contrasts,
# 4 chains, a run of about a minute or more), and the parent
#   * interrupt: sends SIGINT to the child (as Ctrl-C would);
#   * limit:     nothing; the child set setTimeLimit(elapsed = 3);
#   * kill:      sends SIGKILL to one busy worker of the child;
# then the child times the next fit on the same plan.
#
#   Rscript bench/faults.R [--workers 4] [--threads 1] [--faults interrupt,limit,kill]
#                          [--plan multisession|multicore|sequential|batchtools_multicore]
#                          [--out bench/results/faults.txt]
# (A sequential plan has no workers, and the multicore and batchtools plans
# fork a new process per future: "kill" does not apply to them.)
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
workers <- as.integer(opt("--workers", 4))
# Threads of each future (1: the run takes --workers cores).
threads <- as.integer(opt("--threads", 1))
plan_name <- opt("--plan", "multisession")
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")

# ---- child: one fault ------------------------------------------------------
if (!is.na(match("--child", args))) {
  mode <- opt("--child", "")
  dir <- opt("--dir", tempdir())
  suppressPackageStartupMessages({
    library(norvo)
    library(future)
  })
  note <- function(name, value) writeLines(as.character(value), file.path(dir, name))
  note("pid", Sys.getpid())
  if (plan_name == "multisession") {
    plan(multisession, workers = workers)
  } else if (plan_name == "sequential") {
    plan(sequential)
  } else if (plan_name == "multicore") {
    plan(multicore, workers = workers)
  } else {
    strategy <- getExportedValue("future.batchtools", plan_name)
    plan(strategy, workers = workers)
    setwd(dir)  # where the registries go
  }
  # Four replicate fold changes, each a contrast.
  sim <- simulate_norvo(n_genes = 2000, n_tf = 40, n_mirna = 30, n_rep = 4, design = "lfc",
                        seed = 1)
  fit <- function(...) {
    norvo(sim$expr, NULL, sim$network, seed = 1, chains = 4, runs = norvo_runs(threads = threads), ...)
  }
  # The timed fit: about a second on 4 workers.
  timed <- function(...) system.time(suppressMessages(fit(iterations = 1e5, ...)))[["elapsed"]]
  timed()                                # loads norvo on every worker
  fresh <- timed()
  note("fresh", fresh)
  pids <- unlist(value(lapply(seq_len(workers), function(i) future(Sys.getpid()))))
  note("workers", pids)
  out <- tryCatch({
    if (mode == "limit") setTimeLimit(elapsed = 3)
    note("ready", as.numeric(Sys.time()))
    fit(iterations = 3e7, burnin = 1000, thin = 10000)
  }, interrupt = function(c) "interrupt", error = function(e) paste("error:", conditionMessage(e)))
  back <- Sys.time()
  setTimeLimit()
  note("back", as.numeric(back))
  # Worker processes still computing half a second later (state R): the
  # plan's workers and this session's forked children.
  Sys.sleep(0.5)
  procs <- unique(c(pids, suppressWarnings(as.integer(system(
    sprintf("ps --ppid %d -o pid=", Sys.getpid()), intern = TRUE)))))
  procs <- procs[!is.na(procs)]
  busy <- if (length(procs)) {
    st <- suppressWarnings(system(sprintf("ps -o stat= -p %s", paste(procs, collapse = ",")), intern = TRUE))
    sum(startsWith(trimws(st), "R"))
  } else 0L
  note("busy", busy)
  note("outcome", if (is.character(out)) out else "the fit finished")
  note("next", timed())
  alive <- unlist(value(lapply(seq_len(workers), function(i) future(Sys.getpid()))))
  note("workers_after", alive)
  quit(save = "no")
}

# ---- parent ----------------------------------------------------------------
faults <- strsplit(opt("--faults", "interrupt,limit,kill"), ",")[[1]]
out_file <- opt("--out", file.path("bench", "results", "faults.txt"))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1]])
rscript <- file.path(R.home("bin"), "Rscript")

read_note <- function(dir, name) {
  f <- file.path(dir, name)
  if (file.exists(f)) readLines(f, warn = FALSE) else NA_character_
}
wait_for <- function(dir, name, timeout) {
  t0 <- Sys.time()
  while (!file.exists(file.path(dir, name))) {
    if (as.numeric(Sys.time() - t0, units = "secs") > timeout) return(FALSE)
    Sys.sleep(0.01)
  }
  Sys.sleep(0.01)
  TRUE
}

run_fault <- function(mode) {
  dir <- tempfile(paste0("norvo-fault-", mode, "-"))
  dir.create(dir)
  log <- file.path(dir, "stderr.txt")
  system2(rscript, c(shQuote(script), "--child", mode, "--dir", shQuote(dir),
                     "--workers", workers, "--threads", threads, "--plan", plan_name), stdout = log, stderr = log, wait = FALSE)
  if (!wait_for(dir, "ready", 300)) stop("the child of '", mode, "' did not start: ", paste(readLines(log), collapse = "\n"))
  Sys.sleep(2)
  sent <- Sys.time()
  if (mode == "interrupt") tools::pskill(as.integer(read_note(dir, "pid")), tools::SIGINT)
  if (mode == "kill") tools::pskill(as.integer(read_note(dir, "workers")[[1]]), tools::SIGKILL)
  if (!wait_for(dir, "workers_after", 600)) stop("the child of '", mode, "' did not finish")
  ready <- as.numeric(read_note(dir, "ready"))
  back <- as.numeric(read_note(dir, "back"))
  # The time limit fires 3 s after the start of the long fit.
  fault_at <- if (mode == "limit") ready + 3 else as.numeric(sent)
  said <- grep("stopped|limit|interrupt", readLines(log, warn = FALSE), value = TRUE)
  list(mode = mode, returned = back - fault_at, outcome = read_note(dir, "outcome"),
       said = said, fresh = as.numeric(read_note(dir, "fresh")),
       next_fit = as.numeric(read_note(dir, "next")), busy = as.integer(read_note(dir, "busy")),
       same_workers = sum(read_note(dir, "workers_after") %in% read_note(dir, "workers")))
}

results <- lapply(faults, run_fault)
lines <- c(
  sprintf("Faults on plan(%s, workers = %d), %d thread(s) per future; norvo %s, future %s; %s",
          plan_name, workers, threads, as.character(utils::packageVersion("norvo")),
          as.character(utils::packageVersion("future")), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "Fit: 2,000 genes, 70 regulators, 4 contrasts x 4 chains; long fit: 3e7 iterations per chain.",
  "",
  sprintf("%-10s %12s %14s %10s %10s %10s %13s", "fault", "returned (s)", "still busy", "fresh (s)",
          "next (s)", "next/fresh", "workers kept"),
  vapply(results, function(r) {
    sprintf("%-10s %12.2f %14d %10.2f %10.2f %10.2f %10d/%d", r$mode, r$returned, r$busy, r$fresh,
            r$next_fit, r$next_fit / r$fresh, r$same_workers, workers)
  }, ""),
  "(still busy: worker processes computing 0.5 s after the fit returned; workers kept: the",
  " multisession workers of the fresh fit that ran the next one, not started again)",
  "",
  unlist(lapply(results, function(r) {
    c(sprintf("%s: %s", r$mode, r$outcome), if (length(r$said)) paste("  said:", r$said))
  }))
)
writeLines(lines)
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, out_file)
