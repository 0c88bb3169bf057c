#!/bin/bash
# Runs a small norvo() fit on a single-host Slurm cluster on loopback
# through a future.batchtools plan, and under plan(sequential), and checks
# that the two results are identical. Run by hand (as root, on a machine
# where it may install packages and start daemons); not part of CI.
#
#   tools/slurm-check.sh            # uses the norvo found by R (R_LIBS)
#   KEEP=1 tools/slurm-check.sh     # leave the daemons running afterwards
#
# It installs Debian's slurm-wlm and munge (and the R packages
# future.batchtools and batchtools) when missing, starts munged, slurmctld
# and slurmd with a configuration of its own under a temporary folder
# (SLURM_CONF points there, the system's configuration is not touched),
# runs tools/slurm-check.R and stops the daemons it started, by their
# process ids.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/norvo-slurm.XXXXXX)
host=$(hostname -s)
cpus=${CPUS:-3}
export USER="${USER:-$(id -un)}"

need=()
command -v slurmctld >/dev/null || need+=(slurm-wlm)
command -v munged >/dev/null || need+=(munge)
Rscript -e 'quit(status = !requireNamespace("future.batchtools", quietly = TRUE))' || need+=(r-cran-future.batchtools r-cran-batchtools)
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

pids=()
cleanup() {
  if [ -z "${KEEP:-}" ]; then
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    sleep 1
    rm -rf "$work"
  else
    echo "daemons left running (pids ${pids[*]}); SLURM_CONF=$work/slurm.conf"
  fi
}
trap cleanup EXIT

# munge: a key (the package makes one; create it if absent) and the daemon.
mkdir -p /run/munge /var/log/munge /var/lib/munge
if [ ! -s /etc/munge/munge.key ]; then
  dd if=/dev/urandom bs=1 count=1024 of=/etc/munge/munge.key 2>/dev/null
  chmod 400 /etc/munge/munge.key
fi
munge_sock=$work/munge.socket
munged --force --socket="$munge_sock" --pid-file="$work/munged.pid" \
  --log-file="$work/munged.log" --seed-file="$work/munge.seed"
sleep 1
pids+=("$(cat "$work/munged.pid")")

mkdir -p "$work/state" "$work/spool"
cat > "$work/slurm.conf" <<CONF
ClusterName=norvo-check
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=16817
SlurmdPort=16818
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$munge_sock
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=4000 State=UNKNOWN
PartitionName=check Nodes=$host Default=YES MaxTime=60 State=UP
CONF
export SLURM_CONF=$work/slurm.conf
slurmctld -c -f "$SLURM_CONF"
slurmd -c -f "$SLURM_CONF" -N "$host"
for i in $(seq 1 30); do
  [ -s "$work/slurmctld.pid" ] && [ -s "$work/slurmd.pid" ] && break
  sleep 1
done
pids+=("$(cat "$work/slurmd.pid")" "$(cat "$work/slurmctld.pid")")
for i in $(seq 1 30); do
  sinfo -h -o %T 2>/dev/null | grep -q idle && break
  sleep 1
done
sinfo

cd "$work"
echo "== sequential against Slurm"
Rscript "$here/tools/slurm-check.R"

# A job cancelled with scancel: norvo's error names the future, the other
# jobs are collected and no registry stays.
echo "== one job cancelled"
Rscript "$here/tools/slurm-check.R" cancel > "$work/cancel.out" 2>&1 &
rpid=$!
for i in $(seq 1 60); do
  [ "$(squeue -h -t R | wc -l)" -ge 1 ] && break
  sleep 1
done
sleep 2
victim=$(squeue -h -t R -o %i | head -1)
echo "cancelling the Slurm job with ID $victim, one of the $(squeue -h | wc -l) jobs queued or running"
scancel "$victim"
status=0
wait "$rpid" || status=$?
cat "$work/cancel.out"
echo "jobs still queued or running: $(squeue -h | wc -l)"
exit "$status"
