# Listing and lookup with 10,000 and with 100,000 nodes, and the memory the
# nodes take. Runs two registries of its own, one per size, so that each
# 10,000/100,000 pair is measured back to back under the same machine load.
# Both run with proofs off (a loader fills them quickly), a long heartbeat
# TTL (no node turns DOWN mid-run) and probing off; the monitor makes its
# passes every 15 s as by default.
# Sourced by run.sh: uses BUILD, HERE, WORK, BIN, PIDS, measure and ratio.
# shellcheck source=../server_cpu.sh
source "$HERE/server_cpu.sh"
echo "== Discovery (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
BENCH_DIR="$BUILD/bench"

start_discovery_registry() {  # <port> <log>; sets STARTED_PID
  "$BIN" -listen "127.0.0.1:$1" -db= -probe=false -ip-rps=0 -ip-concurrency=0 -peer-rpm=0 \
    -require-proof=false -heartbeat-ttl=1h 2>"$2" &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  wait_port "$1"
}
DISC10_PORT=$(free_port)
start_discovery_registry "$DISC10_PORT" "$WORK/discovery-10k.log"
DISC10_PID=$STARTED_PID
DISC100_PORT=$(free_port)
start_discovery_registry "$DISC100_PORT" "$WORK/discovery-100k.log"
DISC100_PID=$STARTED_PID

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# The page token of the page that starts in the middle of the sorted ids: the
# last id of the page before it, in unpadded URL-safe base64.
mid_token() {
  python3 - "$1" <<'PY'
import base64, sys
ids = sorted(l.strip().encode() for l in open(sys.argv[1]) if l.strip())
print(base64.urlsafe_b64encode(ids[len(ids) // 2 - 1]).rstrip(b"=").decode())
PY
}

# The same typical nodes in both (node numbers 0.. map to the same ids).
RSS_EMPTY=$(rss_kb "$DISC100_PID")
"$BENCH_DIR/load_nodes" -port "$DISC10_PORT" -count 10000 -ids-out "$WORK/ids.10k"
"$BENCH_DIR/load_nodes" -port "$DISC100_PORT" -count 100000 -ids-out "$WORK/ids.100k"
# Resident memory right after loading, and again after the measurements
# (several monitor passes and a minute of serving later); the larger counts.
RSS_LOADED=$(rss_kb "$DISC100_PID")
declare -A DISC_PID_OF=([10k]=$DISC10_PID [100k]=$DISC100_PID)
declare -A DISC_PORT_OF=([10k]=$DISC10_PORT [100k]=$DISC100_PORT)
# The monitor's next pass moves every loaded node to UP and logs each move
# (100,000 lines in the larger registry); wait for it in both, so that it
# does not fall inside the measurements.
for size in 10k 100k; do
  last_id=$(tail -n 1 "$WORK/ids.$size")
  for _ in $(seq 1 120); do
    curl -s "http://127.0.0.1:${DISC_PORT_OF[$size]}/v1/agents/$last_id" | grep -q '"status":"UP"' &&
      break
    sleep 0.5
  done
done
sleep 1

for size in 10k 100k; do
  measure_cpu "${DISC_PID_OF[$size]}" "list-$size" \
    "http://127.0.0.1:${DISC_PORT_OF[$size]}/v1/agents?pageSize=50"
done
for size in 10k 100k; do
  measure_cpu "${DISC_PID_OF[$size]}" "list-$size-middle" \
    "http://127.0.0.1:${DISC_PORT_OF[$size]}/v1/agents?pageSize=50&pageToken=$(mid_token "$WORK/ids.$size")"
done
# /healthz of the 100k registry right before the lookups (see 10_registration).
measure_cpu "$DISC100_PID" healthz-lookups "http://127.0.0.1:$DISC100_PORT/healthz"
for size in 10k 100k; do
  export ZARN_IDS="$WORK/ids.$size" ZARN_METHOD=GET ZARN_PREFIX=/v1/agents/ ZARN_SUFFIX=
  measure_cpu "${DISC_PID_OF[$size]}" "lookup-$size" "http://127.0.0.1:${DISC_PORT_OF[$size]}/" \
    -s "$HERE/lua/cycle.lua"
  unset ZARN_IDS ZARN_METHOD ZARN_PREFIX ZARN_SUFFIX
done

RSS_SERVED=$(rss_kb "$DISC100_PID")
RSS_FULL=$((RSS_LOADED > RSS_SERVED ? RSS_LOADED : RSS_SERVED))
for pid in "$DISC10_PID" "$DISC100_PID"; do
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done

echo "list 100k/10k ratio:         $(ratio "${RPS[list-100k]}" "${RPS[list-10k]}") (bar >= 0.85)"
echo "list-middle 100k/10k ratio:  $(ratio "${RPS[list-100k-middle]}" "${RPS[list-10k-middle]}") (bar >= 0.85)"
for size in 10k 100k; do
  echo "lookup-$size/healthz ratio:  $(ratio "${RPS[lookup-$size]}" "${RPS[healthz]}") (bar >= 0.70;" \
    "$(ratio "${RPS[lookup-$size]}" "${RPS[healthz-lookups]}") against the /healthz just before)"
done
python3 - "$RSS_EMPTY" "$RSS_LOADED" "$RSS_SERVED" "$RSS_FULL" <<'PY'
import sys
empty, loaded, served, full = (int(x) * 1024 for x in sys.argv[1:])
n, mib = 100000, 2**20
print(f"RSS: {empty / mib:.1f} MiB empty; with {n} nodes {loaded / mib:.1f} MiB after loading, "
      f"{served / mib:.1f} MiB after the measurements")
print(f"per node: {(full - empty) / n:.0f} bytes added ({full / n:.0f} bytes overall) (bar <= 3072)")
PY
