# Registration against the registry of run.sh (proofs required), which is
# stopped afterwards, and heartbeats on a registry of their own. Sourced by
# run.sh: uses BUILD, BIN, HERE, WORK, PIDS, REG_PORT, REG_PID, free_port,
# wait_port, measure and ratio.
# shellcheck source=../server_cpu.sh
source "$HERE/server_cpu.sh"
echo "== Registration and heartbeats (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
BENCH_DIR="$BUILD/bench"
# Enough bodies for a run at 20,000 registrations per second; a shortage is
# reported by the script (the bodies are then reused).
REG_BODIES=${REG_BODIES:-$(python3 -c "print(max(20000, int(20000 * $(wrk_seconds))))")}

# Signed bodies of fresh nodes, one file per wrk thread; the proofs are
# issued now and stay valid for the five minutes this section needs.
"$BENCH_DIR/gen_registrations" -count "$REG_BODIES" -files "$WRK_THREADS" -out "$WORK/reg"

# The reference: libsodium's verification rate on one core, in this run, over
# the same kind of payloads (a pool of distinct keys and signatures), the
# median of three runs. The CPU-time rate is the bar's reference; the
# wall-clock rate shows how much the machine was shared.
"$BENCH_DIR/identity_bench" --benchmark_filter='^BM_RawVerify$' --benchmark_min_time=1 \
  --benchmark_repetitions=3 --benchmark_out="$WORK/raw.json" --benchmark_out_format=json \
  >/dev/null 2>&1
read -r RAW_VERIFY RAW_VERIFY_WALL < <(python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
b = next((r for r in runs if r.get("aggregate_name") == "median"), runs[0])
print(round(b["items_per_second"]), round(1e9 / b["real_time"]))' "$WORK/raw.json")
echo "raw Ed25519 verify, one core:  $RAW_VERIFY/s CPU time ($RAW_VERIFY_WALL/s wall clock)"

export ZARN_BODIES="$WORK/reg"
measure_cpu "$REG_PID" registration "http://127.0.0.1:$REG_PORT/v1/registrations" \
  -s "$HERE/lua/registrations.lua"
unset ZARN_BODIES
rm -f "$WORK"/reg.*
echo "registration/raw-verify ratio: $(ratio "${RPS[registration]}" "$RAW_VERIFY") (bar >= 0.60;" \
  "$(ratio "${RPS[registration]}" "$RAW_VERIFY_WALL") against the wall-clock rate)"

# That registry is not used again: stop it, so that the monitor's work on
# the registration run's nodes (their heartbeats lapse after 45 s) does not
# fall inside later measurements.
kill "$REG_PID" 2>/dev/null || true
wait "$REG_PID" 2>/dev/null || true

# Heartbeats of 10,000 registered nodes, cycling over their ids, on a
# registry of their own.
HB_PORT=$(free_port)
"$BIN" -listen "127.0.0.1:$HB_PORT" -db= -probe=false -ip-rps=0 -ip-concurrency=0 -peer-rpm=0 \
  2>"$WORK/heartbeat.log" &
HB_PID=$!
PIDS+=("$HB_PID")
wait_port "$HB_PORT"
"$BENCH_DIR/gen_registrations" -count 10000 -out "$WORK/hb" -ids "$WORK/hb.ids"
"$BENCH_DIR/load_nodes" -port "$HB_PORT" -bodies "$WORK/hb.0" -conns 4
# The monitor's next pass moves every node to UP and logs each move; wait for
# it (the last node loaded turns UP), so that it does not fall inside the
# measurement.
LAST_HB_ID=$(tail -n 1 "$WORK/hb.ids")
for _ in $(seq 1 120); do
  curl -s "http://127.0.0.1:$HB_PORT/v1/agents/$LAST_HB_ID" | grep -q '"status":"UP"' && break
  sleep 0.5
done
sleep 1
# /healthz again right before, so the machine's load drifts less between the
# two figures; the bar is judged on the first /healthz of the run as well.
measure_cpu "$HB_PID" healthz-again "http://127.0.0.1:$HB_PORT/healthz"
export ZARN_IDS="$WORK/hb.ids" ZARN_METHOD=POST ZARN_PREFIX=/v1/registrations/ ZARN_SUFFIX=/heartbeat
measure_cpu "$HB_PID" heartbeat "http://127.0.0.1:$HB_PORT/" -s "$HERE/lua/cycle.lua"
unset ZARN_IDS ZARN_METHOD ZARN_PREFIX ZARN_SUFFIX
echo "heartbeat/healthz ratio: $(ratio "${RPS[heartbeat]}" "${RPS[healthz]}") (bar >= 0.70;" \
  "$(ratio "${RPS[heartbeat]}" "${RPS[healthz-again]}") against the /healthz just before)"
kill "$HB_PID" 2>/dev/null || true
wait "$HB_PID" 2>/dev/null || true
