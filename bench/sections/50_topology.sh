# Edge reports between registered nodes and the topology read, with 1,000
# nodes and 5,000 edges. Bar: edge reports at 0.6 or more of /healthz.
echo "== Topology (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
TOPO_PORT=$(free_port)
"$BIN" -listen "127.0.0.1:$TOPO_PORT" -db= -probe=false -ip-rps=0 -ip-concurrency=0 -peer-rpm=0 \
  -require-proof=false -heartbeat-ttl=1h 2>"$WORK/topology.log" &
PIDS+=($!)
wait_port "$TOPO_PORT"
"$BUILD/bench/load_nodes" -port "$TOPO_PORT" -count 1000 -ids-out "$WORK/ids.topo"
export ZARN_IDS="$WORK/ids.topo"
# Every one of the 5,000 pairs is reported at least once before the reads.
wrk -t1 -c8 -d3s -s "$HERE/lua/edges.lua" "http://127.0.0.1:$TOPO_PORT/" >/dev/null
measure edges "http://127.0.0.1:$TOPO_PORT/" -s "$HERE/lua/edges.lua"
unset ZARN_IDS
EDGE_COUNT=$(curl -s "http://127.0.0.1:$TOPO_PORT/v1/topology" | python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("edges", [])))')
echo "edges in the topology: $EDGE_COUNT"
measure topology "http://127.0.0.1:$TOPO_PORT/v1/topology"
echo "edges/healthz ratio: $(ratio "${RPS[edges]}" "${RPS[healthz]}") (bar 0.60)"
