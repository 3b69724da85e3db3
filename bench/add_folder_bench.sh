#!/usr/bin/env bash
# Shares one corpus folder with `dmsctl add-folder` and measures the time
# until the server reports the walk done; then, when minidlnad is installed,
# lets minidlna scan the same folder from scratch for comparison.
#
#   bench/add_folder_bench.sh BIN_DIR [CORPUS_DIR]
#
# Runs everything inside a private network namespace (it re-executes itself
# through netns-run). The corpus (2000 tagged MP3s with a front cover in
# nested folders, 300 photos of 4000x3000, 36 MP4s) is made with ffmpeg once
# and kept in CORPUS_DIR (default /tmp/dms-bench-corpus-v2).
#
# DMS_BENCH_COPIES=N shares N copies of the corpus at once instead (hard
# links in CORPUS_DIR-xN, no disk space), to see how the walk scales:
# 43 copies are about 100,000 files. DMS_BENCH_VIEWS=full runs the server
# with Views=full in its settings file; DMS_BENCH_NO_MINIDLNA=1 leaves
# minidlna out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: $0 BIN_DIR [CORPUS_DIR]}" && pwd)
corpus=${2:-/tmp/dms-bench-corpus-v2}
copies=${DMS_BENCH_COPIES:-1}

if [[ -z ${DMS_BENCH_IN_NETNS:-} ]]; then
  export DMS_BENCH_IN_NETNS=1
  exec "$here/../../shared/bin/netns-run" -- bash "$0" "$bin" "$corpus"
fi

make_corpus() {
  [[ -f $corpus/.done ]] && return
  echo "making the corpus in $corpus (once)"
  local seed="$corpus-seed"
  rm -rf "$corpus" "$seed" && mkdir -p "$corpus" "$seed"
  local ff="ffmpeg -nostdin -hide_banner -loglevel error -y"
  $ff -f lavfi -i testsrc2=size=500x500 -frames:v 1 "$seed/cover.jpg"
  $ff -f lavfi -i sine=frequency=440:duration=4 -i "$seed/cover.jpg" -map 0 -map 1 \
    -c:a libmp3lame -b:a 128k -c:v copy -id3v2_version 3 -metadata:s:v comment='Cover (front)' \
    "$seed/base.mp3"
  for i in 0 1 2 3 4; do
    $ff -f lavfi -i "testsrc2=size=4000x3000" -vf "hue=h=$((i * 60))" -frames:v 1 -q:v 3 \
      "$seed/photo$i.jpg"
  done
  for i in 0 1 2; do
    $ff -f lavfi -i "testsrc=size=1280x720:rate=25:duration=5" -f lavfi -i sine=duration=5 \
      -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$seed/movie$i.mp4"
  done
  # 2000 MP3s with the cover: 20 artists x 10 albums x 10 tracks, each
  # with its own tags.
  local jobs=()
  for a in $(seq -w 1 20); do
    for b in $(seq -w 1 10); do
      mkdir -p "$corpus/Music/Artist $a/Album $b"
      for t in $(seq -w 1 10); do
        jobs+=("$a|$b|$t")
      done
    done
  done
  printf '%s\n' "${jobs[@]}" | xargs -P 8 -I{} bash -c '
    IFS="|" read -r a b t <<<"{}"
    ffmpeg -nostdin -hide_banner -loglevel error -y -i "$0-seed/base.mp3" -map 0 -c copy \
      -id3v2_version 3 \
      -metadata artist="Artist $a" -metadata album="Album $b" -metadata title="Track $t" \
      -metadata genre=Rock -metadata track="$t" "$0/Music/Artist $a/Album $b/$t Track $t.mp3"
  ' "$corpus"
  for i in $(seq -w 1 300); do
    mkdir -p "$corpus/Photos/Roll $((10#$i % 10))"
    cp "$seed/photo$((10#$i % 5)).jpg" "$corpus/Photos/Roll $((10#$i % 10))/IMG_$i.jpg"
  done
  for i in $(seq -w 1 36); do
    mkdir -p "$corpus/Video"
    cp "$seed/movie$((10#$i % 3)).mp4" "$corpus/Video/clip $i.mp4"
  done
  touch "$corpus/.done"
}

make_corpus
if (( copies > 1 )); then
  many="$corpus-x$copies"
  if [[ ! -f $many/.done ]]; then
    echo "linking $copies copies of the corpus in $many (once)"
    rm -rf "$many" && mkdir -p "$many"
    for c in $(seq 1 "$copies"); do cp -al "$corpus" "$many/copy $c"; done
    touch "$many/.done"
  fi
  corpus=$many
fi
count=$(find "$corpus" -type f \( -name '*.mp3' -o -name '*.jpg' -o -name '*.mp4' \) | wc -l)
echo "corpus: $count media files"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/data" "$work/bin"
chmod 700 "$work/run"
cp "$bin"/dms "$bin"/dmsctl "$bin"/libDirectoryWatcher.so "$work/bin/"
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config HOME=$work
if [[ -n ${DMS_BENCH_VIEWS:-} ]]; then
  printf '[MediaServer]\nViews=%s\n' "$DMS_BENCH_VIEWS" >"$work/bin/DMS_DeviceInfo.ini"
fi

"$work/bin/dms" >"$work/dms.out" 2>"$work/dms.err" &
dms_pid=$!
for _ in $(seq 100); do [[ -S $work/run/TELVOR_DMS.sock ]] && break; sleep 0.1; done
start=$(date +%s.%N)
"$work/bin/dmsctl" add-folder "$corpus"
for _ in $(seq 6000); do
  grep -q "^AddFolder $corpus: .* files added" "$work/dms.out" && break
  sleep 0.1
done
end=$(date +%s.%N)
# The server's CPU seconds (user and system), less subject to the machine's
# load than the wall time.
cpu=$(awk -v tck="$(getconf CLK_TCK)" '{ print ($14 + $15) / tck }' "/proc/$dms_pid/stat")
"$work/bin/dmsctl" stop || kill "$dms_pid"
wait "$dms_pid" || true
grep "^AddFolder" "$work/dms.out" | tail -n 3
awk -v s="$start" -v e="$end" -v n="$count" -v c="$cpu" \
  'BEGIN { printf "dms: add-folder of %d files: %.1f s, %.0f files/s, %.1f CPU s\n", n, e - s, n / (e - s), c }'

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
  for _ in $(seq 6000); do
    grep -q "Scanning $corpus finished" "$work/minidlna/out" "$work/minidlna/log/minidlna.log" 2>/dev/null && break
    sleep 0.1
  done
  end=$(date +%s.%N)
  kill "$mpid" 2>/dev/null || true
  wait "$mpid" 2>/dev/null || true
  grep -h "finished" "$work/minidlna/out" "$work/minidlna/log/minidlna.log" 2>/dev/null | tail -n 1 || true
  awk -v s="$start" -v e="$end" -v n="$count" \
    'BEGIN { printf "minidlna: initial scan of %d files: %.1f s, %.0f files/s\n", n, e - s, n / (e - s) }'
fi
