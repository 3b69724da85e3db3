#!/usr/bin/env bash
# Whole-server HTTP figure: requests per second of the web server answering
# a fixed page of about 1 kB (chunked, keep-alive) to wrk with 1 and with 5
# connections, a few seconds each.
#
#   bench/http_wrk.sh BENCH_DIR [SECONDS]
#
# BENCH_DIR holds http_bench (e.g. build/bench). Needs wrk (the Debian
# package wrk; benchmarks do not run in CI, so ./dev does not install it).
# Runs everything inside a private network namespace (it re-executes itself
# through netns-run) and ends the page server it started by its PID.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench_dir=$(cd "${1:?usage: $0 BENCH_DIR [SECONDS]}" && pwd)
seconds=${2:-5}

if [[ -z ${DMS_BENCH_IN_NETNS:-} ]]; then
  export DMS_BENCH_IN_NETNS=1
  exec "$here/../../shared/bin/netns-run" -- bash "$0" "$bench_dir" "$seconds"
fi

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

out=$(mktemp)
"$bench_dir/http_bench" --serve-page >"$out" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^port //p' "$out")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "the page server did not start" >&2; exit 1; }

url="http://127.0.0.1:$port/page"
for connections in 1 5; do
  echo "== $connections connection(s), keep-alive, ${seconds}s"
  timeout $((seconds + 10)) wrk -t "$connections" -c "$connections" -d "${seconds}s" --latency "$url" |
    grep -E 'Requests/sec|Latency|50%|99%|Non-2xx|Socket errors|requests in'
done
