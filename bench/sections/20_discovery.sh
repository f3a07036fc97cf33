# Listing and lookup with 10,000 and 100,000 nodes, and the memory they
# take. Runs its own registry (proofs off, so a loader fills it quickly; a
# long heartbeat TTL, so no node turns DOWN mid-run) on its own port.
# Sourced by run.sh: uses BUILD, HERE, WORK, BIN, PIDS, measure and ratio.
echo "== Discovery (load: $(cut -d' ' -f1-3 /proc/loadavg))"
BENCH_DIR="$BUILD/bench"
DISC_PORT=$(free_port)
"$BIN" -listen "127.0.0.1:$DISC_PORT" -db= -probe=false -ip-rps=0 -ip-concurrency=0 \
  -peer-rpm=0 -require-proof=false -heartbeat-ttl=1h 2>"$WORK/discovery.log" &
DISC_PID=$!
PIDS+=("$DISC_PID")
wait_port "$DISC_PORT"
DISC_URL="http://127.0.0.1:$DISC_PORT"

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
discovery_round() {  # <label> <ids file>
  local label=$1 ids=$2
  measure "list-$label" "$DISC_URL/v1/agents?pageSize=50"
  measure "list-$label-middle" "$DISC_URL/v1/agents?pageSize=50&pageToken=$(mid_token "$ids")"
  export ZARN_IDS=$ids ZARN_METHOD=GET ZARN_PREFIX=/v1/agents/ ZARN_SUFFIX=
  measure "lookup-$label" "$DISC_URL/" -s "$HERE/lua/cycle.lua"
  unset ZARN_IDS ZARN_METHOD ZARN_PREFIX ZARN_SUFFIX
}

RSS_EMPTY=$(rss_kb "$DISC_PID")
"$BENCH_DIR/load_nodes" -port "$DISC_PORT" -count 10000 -first 0 -ids-out "$WORK/ids.10k"
discovery_round 10k "$WORK/ids.10k"

"$BENCH_DIR/load_nodes" -port "$DISC_PORT" -count 90000 -first 10000 -ids-out "$WORK/ids.more"
cat "$WORK/ids.10k" "$WORK/ids.more" >"$WORK/ids.100k"
RSS_FULL=$(rss_kb "$DISC_PID")
discovery_round 100k "$WORK/ids.100k"

kill "$DISC_PID" 2>/dev/null || true
wait "$DISC_PID" 2>/dev/null || true

echo "list 100k/10k ratio:         $(ratio "${RPS[list-100k]}" "${RPS[list-10k]}") (bar >= 0.85)"
echo "list-middle 100k/10k ratio:  $(ratio "${RPS[list-100k-middle]}" "${RPS[list-10k-middle]}") (bar >= 0.85)"
echo "lookup-10k/healthz ratio:    $(ratio "${RPS[lookup-10k]}" "${RPS[healthz]}") (bar >= 0.70)"
echo "lookup-100k/healthz ratio:   $(ratio "${RPS[lookup-100k]}" "${RPS[healthz]}") (bar >= 0.70)"
python3 - "$RSS_EMPTY" "$RSS_FULL" <<'PY'
import sys
empty, full = (int(x) * 1024 for x in sys.argv[1:])
n = 100000
print(f"RSS: {empty / 2**20:.1f} MiB empty, {full / 2**20:.1f} MiB with {n} nodes; "
      f"{(full - empty) / n:.0f} bytes/node added ({full / n:.0f} bytes/node overall) (bar <= 3072)")
PY
