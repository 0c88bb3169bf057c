# Every contrast x chain is one future: the plan decides where they run, the
# seed decides the result.

test_that("runs under a sequential and a multisession plan agree for the same seed", {
  skip_if_not_installed("future")
  d <- nv_sim()
  cond3 <- factor(c("A", "A", "B", "C"))
  run <- function(seed = 7, chunk = 1) {
    nv_quiet(norvo(d$expr, cond3, d$network, iterations = 200, burnin = 20, thin = 2,
                   chains = 3, seed = seed, runs = norvo_runs(chunk = chunk)))
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  seq_fit <- run()
  expect_identical(run()$trace, seq_fit$trace)
  # The chains and contrasts use different random-number streams.
  expect_false(identical(seq_fit$trace$B[, 1], seq_fit$trace$B[, 2]))
  expect_false(identical(run(8)$trace, seq_fit$trace))
  # Each chain's stream is fixed by the seed, whatever the grouping.
  for (chunk in list(2, "chain")) {
    other <- run(chunk = chunk)
    expect_identical(other$trace, seq_fit$trace)
    expect_identical(other$prob, seq_fit$prob)
    expect_identical(other$diagnostics, seq_fit$diagnostics)
  }

  nv_worker_libs()
  nv_multisession(2)
  par_fit <- run()
  expect_identical(par_fit$trace, seq_fit$trace)
  expect_identical(par_fit$prob, seq_fit$prob)
  expect_identical(run(chunk = "chain")$activity, seq_fit$activity)
})

test_that("the fit is the same whatever the threads and the contrasts per native call", {
  skip_if_not_installed("future")
  d <- nv_sim()
  stats <- cbind(d$expr, -d$expr[, 1])
  colnames(stats) <- sprintf("k%d", 1:5)
  run <- function(threads, chunk) {
    fit <- nv_quiet(norvo(stats, NULL, d$network, iterations = 200, burnin = 10, thin = 2,
                          chains = 3, seed = 5,
                          control = norvo_control(extend = 2, prob_tolerance = 0.01),
                          runs = norvo_runs(threads = threads, chunk = chunk)))
    fit$call <- NULL
    fit$settings$runs <- NULL
    fit
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  alone <- run(1L, 1)
  # Contrasts per native call: 1 (threads 3 or 4), 2 (threads 7), all 5
  # (threads 15), 3 then 2 (threads 9, chunk 3: jobs of 3 and 2 contrasts).
  cases <- list(list(3L, 5), list(4L, 5), list(7L, 5), list(15L, 5), list(9L, 3), list("auto", "auto"))
  for (case in cases) expect_identical(run(case[[1]], case[[2]]), alone)
  expect_identical(lengths(norvo:::call_batches(5L, 7L, 3L)), c(2L, 2L, 1L))
  expect_identical(lengths(norvo:::call_batches(5L, 2L, 3L)), rep(1L, 5))
  # On the sequential plan the threads of the one future run all chains of
  # as many contrasts as they can at once.
  expect_identical(norvo:::auto_chunk(3L, 4L, 15L), 3L)
  expect_identical(norvo:::call_layout(3L, 4L, norvo_runs(threads = 15L)),
                   list(threads = 12L, contrasts = 3L))
  expect_identical(norvo:::call_layout(3L, 4L, norvo_runs(threads = 15L, chunk = 1)),
                   list(threads = 4L, contrasts = 1L))

  nv_worker_libs()
  nv_multisession(2)
  # Two workers: a future for each, each running its contrasts together.
  expect_identical(norvo:::auto_chunk(5L, 3L, 9L), 3L)
  expect_identical(run(9L, "auto"), alone)
  expect_identical(run(1L, "auto"), alone)
})

test_that("progress is reported through progressr, one step per contrast and chain", {
  d <- nv_sim()
  old <- options(progressr.enable = TRUE)  # progressr is off outside interactive sessions
  on.exit(options(old), add = TRUE)
  steps <- 0L
  counter <- progressr::make_progression_handler("count", reporter = list(
    update = function(config, state, progression, ...) steps <<- steps + 1L))
  progressr::with_progress(
    # Chains this short may disagree; that warning is not what is tested here.
    fit <- suppressWarnings(nv_quiet(norvo(d$expr, factor(c("A", "A", "B", "C")), d$network,
                                           iterations = 100, burnin = 5, chains = 3, seed = 1))),
    handlers = counter)
  expect_identical(steps, 6L)
})

# A source of the contrasts of nv_sim() given as statistics, so that tests
# can break one contrast's arguments.
nv_source <- function(n_contrasts = 2, iterations = 60L, thin = 2L) {
  d <- nv_sim()
  y <- matrix(norvo:::rank_normal(d$expr[, 3]), nrow(d$expr), n_contrasts,
              dimnames = list(rownames(d$expr), LETTERS[seq_len(n_contrasts)]))
  ctl <- norvo_control()
  net <- nv_quiet(norvo:::fit_network(d$network, rownames(y), NULL, ctl$g, ctl$weight_power))
  norvo:::contrast_source(y, NULL, net, norvo:::build_priors(0.05, NULL, net$by_kind),
                          norvo:::build_swaps(FALSE, net$by_kind, net$targets, ctl$swap_threshold),
                          NULL, ctl, list(iterations = iterations, burnin = 5L, thin = thin))
}

test_that("a future carries its own contrasts' data and the network once", {
  small <- nv_source(2)
  large <- nv_source(40)
  size_of <- function(src, job) {
    seeds <- norvo:::stream_seeds(length(src$labels), 2L, 1)
    p <- norvo:::job_payload(job, src, seeds, 0:9, FALSE, norvo_runs())
    length(serialize(p, NULL))
  }
  one <- list(contrasts = 2L, chains = 1:2)
  # The same job costs the same whatever the number of contrasts.
  expect_identical(size_of(large, one), size_of(small, one))
  # A second contrast adds its response, not a second network.
  two <- size_of(large, list(contrasts = 2:3, chains = 1:2))
  column <- length(serialize(small$part(1L), NULL))
  expect_lt(two - size_of(large, one), 1.2 * column)
  # The shared list and a part make the complete argument list, each name once.
  nms <- c(names(small$shared), names(small$part(1L)))
  expect_identical(sort(nms), sort(norvo:::get_states_arg_names))
})

test_that("a failing chain is named by contrast and chain, and the other futures are collected", {
  src <- nv_source(3)
  part <- src$part
  # Contrast B's response has the wrong length: its native run refuses it.
  src$part <- function(k) {
    p <- part(k)
    if (k == 2L) p$O_expr <- p$O_expr[-1, , drop = FALSE]
    p
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  # chunk 3 on 6 threads: all three contrasts in one native call.
  for (runs in list(norvo_runs(chunk = 1), norvo_runs(chunk = "chain"), norvo_runs(chunk = 3),
                    norvo_runs(chunk = 3, threads = 6L))) {
    expect_error(norvo:::run_contrasts(src, 2L, 1, FALSE, runs),
                 "contrast B, chain 1 failed: .*O_expr")
  }
  ok <- norvo:::run_contrasts(nv_source(3), 2L, 1, FALSE)
  expect_length(ok, 3L)
  expect_identical(dim(ok[[3]]$trace), c(30L, 2L))
})

test_that("on the sequential plan the jobs run without futures, as their futures would run them", {
  skip_if_not_installed("future")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_true(norvo:::runs_in_session())
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  # Runs the jobs of `src` (chains 2, verbose, with a progressor) through
  # `collect` from a fixed generator state: the value or the error message,
  # the console output, the progress steps and the generator's state after.
  outcome <- function(collect, src, chunk) {
    jobs <- norvo:::plan_jobs(length(src$labels), 2L, chunk)
    seeds <- norvo:::stream_seeds(length(src$labels), 2L, 1)
    rec <- norvo:::recorded_iterations(src$shared$iterations, src$shared$burnin, src$shared$thin)
    steps <- 0L
    counter <- progressr::make_progression_handler("count", reporter = list(
      update = function(config, state, progression, ...) steps <<- steps + 1L))
    set.seed(3, kind = "L'Ecuyer-CMRG")
    out <- utils::capture.output(value <- progressr::with_progress({
      progress <- progressr::progressor(steps = length(src$labels) * 2L)
      payload <- function(job) norvo:::job_payload(job, src, seeds, rec, TRUE, norvo_runs(), progress)
      tryCatch(collect(jobs, payload, vapply(jobs, norvo:::job_label, "", labels = src$labels)),
               error = function(e) conditionMessage(e))
    }, handlers = counter))
    list(value = value, output = out, steps = steps, seed = .Random.seed)
  }
  broken <- nv_source(3)
  part <- broken$part
  broken$part <- function(k) {
    p <- part(k)
    if (k == 2L) p$O_expr <- p$O_expr[-1, , drop = FALSE]
    p
  }
  cases <- list(list(nv_source(3), 1), list(nv_source(3), 3), list(nv_source(3), "chain"),
                list(broken, 1), list(broken, 3))
  here <- lapply(cases, function(case) outcome(norvo:::run_jobs_here, case[[1]], case[[2]]))
  for (i in seq_along(cases)) {
    expect_identical(here[[i]], outcome(norvo:::collect_jobs, cases[[i]][[1]], cases[[i]][[2]]),
                     info = paste("case", i))
  }
  # One line and one step per chain; the broken contrast fails its job.
  expect_length(here[[1]]$output, 6L)
  expect_identical(here[[1]]$steps, 6L)
  expect_length(here[[1]]$value, 3L)
  expect_match(here[[5]]$value, "contrast B, chain 1 failed: .*O_expr")

  # An interrupt in the sampler ends either run with the same R error.
  interrupted <- function(collect) {
    on.exit(.Call("setCheckHook", 0L, NULL, PACKAGE = "norvo"))
    .Call("setCheckHook", 3L, "interrupt", PACKAGE = "norvo")
    src <- nv_source(2, iterations = 2e8L, thin = 1e6L)
    tryCatch(outcome(collect, src, 2)$value, interrupt = function(e) "not caught")
  }
  expect_identical(interrupted(norvo:::run_jobs_here), "the run was interrupted in contrasts A..B, chains 1-2")
  expect_identical(interrupted(norvo:::collect_jobs), interrupted(norvo:::run_jobs_here))
})

test_that("the first fit of a session on log-scale data loads neither future nor limma", {
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- c(
    "d <- norvo::simulate_norvo(n_genes = 300, n_tf = 8, n_mirna = 0, seed = 1)",
    "fit <- suppressWarnings(suppressMessages(norvo::norvo(d$expr, d$condition, d$network, iterations = 400, chains = 2, seed = 1)))",
    "writeLines(sprintf('loaded:%s', intersect(c('future', 'limma', 'progressr'), loadedNamespaces())))")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  nv_worker_libs()
  out <- suppressWarnings(system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = FALSE))
  expect_null(attr(out, "status"))
  expect_identical(grep("^loaded:", out, value = TRUE), character())
})

test_that("on multisession, a failing future stops the others and leaves the workers up", {
  skip_if_not_installed("future")
  nv_worker_libs()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  pids <- function() sort(unlist(future::value(lapply(1:3, function(i) future::future(Sys.getpid())))))
  before <- tryCatch({
    future::plan(future::multisession, workers = 3)
    future::value(future::future(requireNamespace("norvo", quietly = TRUE)))
    pids()
  }, error = function(e) NULL)
  if (length(before) != 3L) skip("multisession workers cannot start or load norvo here")
  # Contrasts A and C would run for minutes; B's response has the wrong
  # length, so its run fails at once.
  src <- nv_source(3, iterations = 2e8L, thin = 1e6L)
  part <- src$part
  src$part <- function(k) {
    p <- part(k)
    if (k == 2L) p$O_expr <- p$O_expr[-1, , drop = FALSE]
    p
  }
  err <- tryCatch(norvo:::run_contrasts(src, 2L, 1, FALSE, norvo_runs(chunk = 1)),
                  error = function(e) conditionMessage(e))
  expect_match(err, "contrast B, chain 1 failed: .*O_expr")
  expect_match(err, "norvo stopped the 2 running futures (contrast A, chains 1-2; contrast C, chains 1-2)",
               fixed = TRUE)
  # The running futures were interrupted, not their workers killed: the
  # same workers take the next run, and it completes.
  expect_identical(pids(), before)
  ok <- norvo:::run_contrasts(nv_source(3), 2L, 1, FALSE)
  expect_identical(dim(ok[[2]]$trace), c(30L, 2L))
  expect_identical(pids(), before)
})

test_that("the threads of a future share the cores among the futures running at once", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  cores <- parallelly::availableCores()
  expect_identical(norvo:::plan_threads("auto", 10L, 4L), as.integer(min(4L, cores)))
  expect_identical(norvo:::plan_threads(3L, 10L, 4L), 3L)
  future::plan(future::multisession, workers = 2)
  expect_identical(norvo:::plan_threads("auto", 10L, 64L), as.integer(max(1L, cores %/% 2L)))
  # One future on two workers takes all the cores.
  expect_identical(norvo:::plan_threads("auto", 1L, 64L), as.integer(cores))
  future::plan(future::sequential)
  expect_error(norvo_runs(threads = 0), "'threads' must be \"auto\" or a whole number from 1 to 1024")
  expect_identical(norvo_runs(threads = 2)$threads, 2L)
})

test_that("the cores are looked up once per call and again on the next call", {
  old <- options(mc.cores = 1L)
  on.exit(options(old), add = TRUE)
  env <- Sys.getenv("MC_CORES", NA)
  Sys.unsetenv("MC_CORES")
  on.exit(if (!is.na(env)) Sys.setenv(MC_CORES = env), add = TRUE)
  # parallelly's own count, outside the cache (R CMD check caps it at 2).
  one <- parallelly::availableCores()
  options(mc.cores = 2L)
  two <- parallelly::availableCores()
  skip_if(two == one, "one core only: the two counts cannot differ")
  options(mc.cores = 1L)
  held <- norvo:::hold_cores()
  expect_true(held)
  expect_false(norvo:::hold_cores())
  first <- norvo:::session_cores()
  expect_identical(first, one)
  options(mc.cores = 2L)
  expect_identical(norvo:::session_cores(), first)
  norvo:::release_cores(held)
  expect_identical(norvo:::session_cores(), two)
  # A call that stops on bad input releases the cache too.
  expect_error(norvo(matrix(1, 2, 1), NULL, data.frame(source = "a", target = "b")))
  options(mc.cores = 1L)
  expect_identical(norvo:::session_cores(), one)
  expect_identical(norvo:::front_threads(8L), 1L)
})

test_that("the runs alive at once are one per future running at once, not every contrast", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(norvo:::runs_at_once(10000L, 4L), list(alive = 1L, chains = 4L))
  future::plan(future::multisession, workers = 3)
  cases <- list(
    list(10000L, norvo_runs(), list(alive = 3L, chains = 4L)),
    list(2L, norvo_runs(), list(alive = 2L, chains = 4L)),
    # One chain per future: each run holds one chain.
    list(1L, norvo_runs(chunk = "chain"), list(alive = 3L, chains = 1L)),
    list(10000L, norvo_runs(chunk = 5000), list(alive = 2L, chains = 4L))
  )
  for (case in cases) expect_identical(norvo:::runs_at_once(case[[1]], 4L, case[[2]]), case[[3]])
  # Jobs sent to other machines (100 workers on Slurm) hold one run each
  # there, and take the cores they find.
  skip_if_not_installed("future.batchtools")
  future::plan(future.batchtools::batchtools_slurm)
  expect_identical(norvo:::runs_at_once(10000L, 4L), list(alive = 1L, chains = 4L))
  expect_null(norvo:::plan_threads("auto", 100L, 4L))
})

test_that("norvo_runs() checks its settings", {
  cases <- list(
    list(list(chunk = 0), "'chunk' must be a whole number >= 1"),
    list(list(chunk = "contrast"), "or \"chain\""),
    list(list(record_states = NA), "'record_states' must be TRUE or FALSE"),
    list(list(keep_response = "yes"), "'keep_response' must be TRUE or FALSE")
  )
  for (case in cases) expect_error(do.call(norvo_runs, case[[1]]), case[[2]])
  expect_error(norvo:::as_runs(list(chunks = 2)), "unknown setting\\(s\\) chunks")
  expect_identical(norvo:::as_runs(list(chunk = 2))$chunk, 2L)
})

test_that("many contrasts given as a dense or sparse matrix give one long table", {
  skip_if_not_installed("Matrix")
  d <- nv_sim()
  stats <- cbind(d$expr, d$expr[, 4:1] * 2)
  stats[abs(stats) < 0.3] <- 0
  colnames(stats) <- sprintf("k%d", 1:8)
  run <- function(x, chunk) {
    nv_quiet(norvo(x, NULL, d$network, iterations = 400, burnin = 4, thin = 4, chains = 2,
                   seed = 9, runs = norvo_runs(chunk = chunk)))
  }
  dense <- run(stats, 3)
  sparse <- run(Matrix::Matrix(stats, sparse = TRUE), 1)
  expect_s4_class(Matrix::Matrix(stats, sparse = TRUE), "dgCMatrix")
  expect_identical(sparse$activity, dense$activity)
  expect_identical(dense$conditions, colnames(stats))
  sc <- regulator_scores(dense, c("score", "prob", "coef"))
  expect_identical(nrow(sc), 3L * 6L * 8L)
  expect_identical(unique(sc$condition), colnames(stats))
  # Columns 1 and 8 hold the same statistics (up to scale), on different streams.
  expect_false(identical(dense$trace$k1, dense$trace$k8))
})

test_that("a batchtools plan gives the sequential result, needs no USER and leaves no registry", {
  skip_if_not_installed("future.batchtools")
  d <- nv_sim()
  run <- function() {
    nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 100, burnin = 6, chains = 2,
                   seed = 4))
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  seq_fit <- run()
  wd <- tempfile("norvo-bt-")
  dir.create(wd)
  old_wd <- setwd(wd)
  on.exit(setwd(old_wd), add = TRUE)
  old_user <- Sys.getenv("USER", unset = NA)
  on.exit(if (is.na(old_user)) Sys.unsetenv("USER") else Sys.setenv(USER = old_user), add = TRUE)
  Sys.unsetenv("USER")
  future::plan(future.batchtools::batchtools_local)
  bt_fit <- run()
  expect_identical(bt_fit$activity, seq_fit$activity)
  expect_identical(bt_fit$trace, seq_fit$trace)
  expect_identical(Sys.getenv("USER", unset = NA), NA_character_)
  registries <- function() {
    left <- list.files(".future", recursive = TRUE)
    left[basename(left) != "sessioninfo.txt"]
  }
  expect_length(registries(), 0L)
  # A failing chain: its registry (kept by future.batchtools on failure) goes too.
  src <- nv_source(2)
  part <- src$part
  src$part <- function(k) {
    p <- part(k)
    p$O_expr <- p$O_expr[-1, , drop = FALSE]
    p
  }
  expect_error(norvo:::run_contrasts(src, 2L, 1, FALSE), "contrast A, chain 1 failed")
  expect_length(registries(), 0L)
  # A future that fails as a whole keeps its registry in future.batchtools;
  # norvo removes it and names the future.
  src <- nv_source(2)
  jobs <- norvo:::plan_jobs(2L, 1L, 1L)
  seeds <- norvo:::stream_seeds(2L, 1L, 1)
  broken <- function(job) {
    p <- norvo:::job_payload(job, src, seeds, 0:9, FALSE, norvo_runs())
    p$parts <- list()  # the worker fails on it
    p
  }
  expect_error(norvo:::collect_jobs(jobs, broken, c("A:1", "B:1")),
               "the future A:1 \\(contrast A, chain 1\\) failed: .*subscript")
  expect_length(registries(), 0L)
})
