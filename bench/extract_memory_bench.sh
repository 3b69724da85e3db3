#!/usr/bin/env bash
# Memory and CPU of adding the benchmark corpus, beside minidlna in the same
# run: the server's resident and proportional set size when idle after the
# scan, the peak during the scan of the server and its media extractors
# (dms-extract) together, and the CPU seconds of the whole ingest, the
# helpers' included. minidlna's scanner child counts with minidlna.
#
#   bench/extract_memory_bench.sh BIN_DIR [CORPUS_DIR]
#
# The corpus is the one of add_folder_bench.sh (made there when missing).
# DMS_BENCH_NO_MINIDLNA=1 leaves minidlna out.
# Runs inside a private network namespace; every wait is bounded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: $0 BIN_DIR [CORPUS_DIR]}" && pwd)
corpus=${2:-/tmp/dms-bench-corpus-v2}

if [[ ! -f $corpus/.done ]]; then
  DMS_BENCH_NO_MINIDLNA=1 "$here/add_folder_bench.sh" "$bin" "$corpus"
fi
if [[ -z ${DMS_BENCH_IN_NETNS:-} ]]; then
  export DMS_BENCH_IN_NETNS=1
  exec "$here/../../shared/bin/netns-run" -- bash "$0" "$bin" "$corpus"
fi

tck=$(getconf CLK_TCK)
# The process and its children, as pids.
tree() { echo "$1"; cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep . || true; }
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/$3" 2>/dev/null || echo 0; }
pss_tree() { local t=0 p; for p in $(tree "$1"); do t=$((t + $(kib "$p" Pss smaps_rollup || echo 0))); done; echo $t; }
rss_tree() { local t=0 p; for p in $(tree "$1"); do t=$((t + $(kib "$p" VmRSS status || echo 0))); done; echo $t; }
# CPU seconds of the process and its children that were waited for.
cpu_of() { awk -v t="$tck" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / t }' "/proc/$1/stat"; }

# Samples the tree of $1 every 50 ms until the file $2 appears; peak PSS and
# RSS in KiB into $3.
sample() {
  local pid=$1 stop=$2 out=$3 peak_pss=0 peak_rss=0 p r
  while [[ ! -e $stop ]] && kill -0 "$pid" 2>/dev/null; do
    p=$(pss_tree "$pid"); r=$(rss_tree "$pid")
    (( p > peak_pss )) && peak_pss=$p
    (( r > peak_rss )) && peak_rss=$r
    sleep 0.05
  done
  echo "$peak_pss $peak_rss" >"$out"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/data" "$work/bin"
chmod 700 "$work/run"
cp "$bin"/dms "$bin"/dmsctl "$bin"/libDirectoryWatcher.so "$work/bin/"
# A build from before the extractors has none: the same figures of the
# server reading media itself.
[[ -e $bin/dms-extract ]] && cp "$bin"/dms-extract "$work/bin/"
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config HOME=$work
count=$(find "$corpus" -type f \( -name '*.mp3' -o -name '*.jpg' -o -name '*.mp4' \) | wc -l)
echo "corpus: $count media files in $corpus"

"$work/bin/dms" >"$work/dms.out" 2>"$work/dms.err" &
dms=$!
for _ in $(seq 100); do [[ -S $work/run/TELVOR_DMS.sock ]] && break; sleep 0.1; done
sample "$dms" "$work/dms.done" "$work/dms.peak" &
sampler=$!
start=$(date +%s.%N)
"$work/bin/dmsctl" add-folder "$corpus"
for _ in $(seq 6000); do
  grep -q "^AddFolder $corpus: .* files added" "$work/dms.out" && break
  sleep 0.1
done
end=$(date +%s.%N)
touch "$work/dms.done"
wait "$sampler"
# Idle: the helpers end a few seconds after the last file.
for _ in $(seq 300); do [[ $(tree "$dms" | wc -l) -le 1 ]] && break; sleep 0.1; done
sleep 2
read -r dms_peak_pss dms_peak_rss <"$work/dms.peak"
dms_idle_rss=$(kib "$dms" VmRSS status)
dms_idle_pss=$(kib "$dms" Pss smaps_rollup)
dms_cpu=$(cpu_of "$dms")
dms_helpers=$(($(tree "$dms" | wc -l) - 1))
grep "^AddFolder" "$work/dms.out" | tail -n 1
"$work/bin/dmsctl" stop || kill "$dms"
wait "$dms" || true
awk -v s="$start" -v e="$end" -v c="$dms_cpu" -v ir="$dms_idle_rss" -v ip="$dms_idle_pss" \
    -v pp="$dms_peak_pss" -v pr="$dms_peak_rss" -v h="$dms_helpers" \
  'BEGIN { printf "dms:      ingest %.2f s wall, %.2f CPU s; idle RSS %.1f MiB, PSS %.1f MiB (%d helpers left); peak with helpers PSS %.1f MiB, RSS %.1f MiB\n",
           e - s, c, ir / 1024, ip / 1024, h, pp / 1024, pr / 1024 }'

if [[ -z ${DMS_BENCH_NO_MINIDLNA:-} ]] && command -v minidlnad >/dev/null; then
  mkdir -p "$work/minidlna/db" "$work/minidlna/log"
  cat >"$work/minidlna/minidlna.conf" <<EOF
media_dir=$corpus
db_dir=$work/minidlna/db
log_dir=$work/minidlna/log
port=8299
inotify=no
friendly_name=bench
EOF
  start=$(date +%s.%N)
  minidlnad -f "$work/minidlna/minidlna.conf" -P "$work/minidlna/pid" -d >"$work/minidlna/out" 2>&1 &
  mpid=$!
  sample "$mpid" "$work/minidlna.done" "$work/minidlna.peak" &
  sampler=$!
  for _ in $(seq 6000); do
    grep -q "Scanning $corpus finished" "$work/minidlna/out" "$work/minidlna/log/minidlna.log" 2>/dev/null && break
    sleep 0.1
  done
  end=$(date +%s.%N)
  touch "$work/minidlna.done"
  wait "$sampler"
  for _ in $(seq 300); do [[ $(tree "$mpid" | wc -l) -le 1 ]] && break; sleep 0.1; done
  sleep 2
  read -r m_peak_pss m_peak_rss <"$work/minidlna.peak"
  m_idle_rss=$(kib "$mpid" VmRSS status)
  m_idle_pss=$(kib "$mpid" Pss smaps_rollup)
  m_cpu=$(cpu_of "$mpid")
  kill "$mpid" 2>/dev/null || true
  wait "$mpid" 2>/dev/null || true
  awk -v s="$start" -v e="$end" -v c="$m_cpu" -v ir="$m_idle_rss" -v ip="$m_idle_pss" \
      -v pp="$m_peak_pss" -v pr="$m_peak_rss" \
    'BEGIN { printf "minidlna: ingest %.2f s wall, %.2f CPU s; idle RSS %.1f MiB, PSS %.1f MiB; peak with its scanner PSS %.1f MiB, RSS %.1f MiB\n",
             e - s, c, ir / 1024, ip / 1024, pp / 1024, pr / 1024 }'
fi
