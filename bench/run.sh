#!/usr/bin/env bash
# Benchmarks: HTTP throughput with wrk on loopback against the release build,
# next to nginx answering the same body, then the micro-benchmarks.
# Usage: bench/run.sh <release build dir>
#   BENCH_SECTIONS="10 20" runs only the sections whose names start so;
#   BENCH_MICRO=0 skips the micro-benchmarks.
set -euo pipefail
BUILD=${1:-build/release}
BIN="$BUILD/cmd/zarn-registry/zarn-registry"
HERE=$(cd "$(dirname "$0")" && pwd)
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-64}
WRK_TIME=${WRK_TIME:-10s}
WORK=$(mktemp -d /tmp/zarn-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 1 200); do (echo > /dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# Runs wrk and prints "<name> rps=<n> p50=<..> p90=<..> p99=<..>"; the
# requests per second are also stored in RPS[name].
declare -A RPS
measure() {
  local name=$1 url=$2; shift 2
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$WRK_CONNS" -d"$WRK_TIME" --latency "$@" "$url")
  local rps p50 p90 p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  RPS[$name]=$rps
  printf '%-28s rps=%-12s p50=%-9s p90=%-9s p99=%-9s%s\n' "$name" "$rps" "$p50" "$p90" "$p99" \
    "${non2xx:+ non-2xx=$non2xx}"
}
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

# The registry, limits off, in memory, no probing.
REG_PORT=$(free_port)
"$BIN" -listen "127.0.0.1:$REG_PORT" -db= -probe=false -ip-rps=0 -ip-concurrency=0 -peer-rpm=0 \
  2>"$WORK/registry.log" &
REG_PID=$!
PIDS+=($REG_PID)
wait_port "$REG_PORT"

# nginx, one worker, answering the same body.
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { default_type "application/json; charset=utf-8"; return 200 '{"status":"ok"}\n'; }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$NGINX_PORT"

echo "== HTTP (wrk -t$WRK_THREADS -c$WRK_CONNS -d$WRK_TIME, loopback)"
measure nginx "http://127.0.0.1:$NGINX_PORT/healthz"
measure healthz "http://127.0.0.1:$REG_PORT/healthz"
measure readyz "http://127.0.0.1:$REG_PORT/readyz"
echo "healthz/nginx ratio: $(ratio "${RPS[healthz]}" "${RPS[nginx]}")"
echo "readyz/nginx ratio:  $(ratio "${RPS[readyz]}" "${RPS[nginx]}")"

# Further sections (each a script taking the registry port and the work
# directory) add their own measurements.
export REG_PORT REG_PID WORK BIN
for section in "$HERE"/sections/*.sh; do
  [ -e "$section" ] || continue
  if [ -n "${BENCH_SECTIONS:-}" ]; then
    wanted=0
    for prefix in $BENCH_SECTIONS; do
      [[ "$(basename "$section")" == "$prefix"* ]] && wanted=1
    done
    [ "$wanted" = 1 ] || continue
  fi
  echo
  # shellcheck disable=SC1090
  source "$section"
done

# Micro-benchmarks (Google Benchmark).
[ "${BENCH_MICRO:-1}" = 0 ] && exit 0
for b in "$BUILD"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo
  echo "== $(basename "$b")"
  # The probing monitor pass needs the agent server of its own section.
  "$b" --benchmark_min_time=1 --benchmark_filter=-BM_MonitorPassProbing 2>&1 | grep -v '^\*\*\*'
done
