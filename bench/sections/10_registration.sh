# Registration and heartbeats against the registry of run.sh (proofs
# required). Sourced by run.sh: uses BUILD, HERE, WORK, REG_PORT, PIDS,
# measure and ratio.
echo "== Registration and heartbeats (load: $(cut -d' ' -f1-3 /proc/loadavg))"
BENCH_DIR="$BUILD/bench"
REG_BODIES=${REG_BODIES:-200000}

# Signed bodies of fresh nodes, one file per wrk thread; the proofs are
# issued now and stay valid for the five minutes this section needs.
"$BENCH_DIR/gen_registrations" -count "$REG_BODIES" -files "$WRK_THREADS" -out "$WORK/reg"

# The reference: libsodium's verification rate on one core, in this run.
"$BENCH_DIR/identity_bench" --benchmark_filter='^BM_RawVerify$' --benchmark_min_time=2 \
  --benchmark_out="$WORK/raw.json" --benchmark_out_format=json >/dev/null 2>&1
RAW_VERIFY=$(python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["benchmarks"][0]["items_per_second"]))' "$WORK/raw.json")
echo "raw Ed25519 verify (one core)  $RAW_VERIFY/s"

export ZARN_BODIES="$WORK/reg"
measure registration "http://127.0.0.1:$REG_PORT/v1/registrations" -s "$HERE/lua/registrations.lua"
unset ZARN_BODIES
rm -f "$WORK"/reg.*
echo "registration/raw-verify ratio: $(ratio "${RPS[registration]}" "$RAW_VERIFY") (bar >= 0.60)"

# Heartbeats of 10,000 registered nodes, cycling over their ids.
"$BENCH_DIR/gen_registrations" -count 10000 -out "$WORK/hb" -ids "$WORK/hb.ids"
"$BENCH_DIR/load_nodes" -port "$REG_PORT" -bodies "$WORK/hb.0" -conns 4
export ZARN_IDS="$WORK/hb.ids" ZARN_METHOD=POST ZARN_PREFIX=/v1/registrations/ ZARN_SUFFIX=/heartbeat
measure heartbeat "http://127.0.0.1:$REG_PORT/" -s "$HERE/lua/cycle.lua"
unset ZARN_IDS ZARN_METHOD ZARN_PREFIX ZARN_SUFFIX
echo "heartbeat/healthz ratio: $(ratio "${RPS[heartbeat]}" "${RPS[healthz]}") (bar >= 0.70)"
