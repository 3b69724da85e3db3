#!/usr/bin/env bash
# Times a full scan by Debian's minidlna (run as a black box, in a private
# network namespace) of the same media folders that library_bench adds, for
# comparison with CDBManager::AddFile throughput.
#   bench/library_minidlna.sh [media root]   (default /tmp/dms-library-bench-media,
#   made by build*/bench/library_bench on its first run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
netns_run=${DMS_NETNS_RUN:-$here/../../shared/bin/netns-run}
media=${1:-/tmp/dms-library-bench-media}
command -v minidlnad >/dev/null || { echo "minidlnad is not installed"; exit 1; }
[[ -f $media/done ]] || { echo "no bench media in $media; run library_bench first"; exit 1; }

# scan FOLDER TYPE: prints files and seconds of one full scan into a new database.
scan() {
  local folder=$1 type=$2 work
  work=$(mktemp -d)
  mkdir -p "$work/db" "$work/log"
  cat >"$work/minidlna.conf" <<CONF
media_dir=$type,$folder
db_dir=$work/db
log_dir=$work/log
port=8200
inotify=no
friendly_name=bench
notify_interval=900
CONF
  "$netns_run" -- bash -c '
    work=$1
    start=$(date +%s.%N)
    minidlnad -d -R -f "$work/minidlna.conf" -P "$work/pid" >"$work/out" 2>&1 &
    pid=$!
    for _ in $(seq 1 1200); do
      grep -q "Scanning .* finished" "$work/out" && break
      sleep 0.05
    done
    end=$(date +%s.%N)
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -o "Scanning .* finished ([0-9]* files)" "$work/out" || echo "scan did not finish in 60 s"
    echo "seconds: $(echo "$end - $start" | bc)"
  ' bash "$work"
  rm -rf "$work"
}

echo "== minidlna: 1000 MP3s";          scan "$media/mp3" A
echo "== minidlna: 200 photos (Exif)";  scan "$media/photos" P
echo "== minidlna: 200 photos (plain)"; scan "$media/plain-photos" P
