# Start-up with a large saved registry: the time from starting the registry
# on a database holding 100,000 typical nodes to its first 200 on /readyz
# (bar: under 2 s). The store restores everything before the server listens,
# so the first ready answer comes after the whole load. Sourced by run.sh:
# uses BUILD, BIN and WORK.
echo "== Persistence start-up (load: $(cut -d' ' -f1-3 /proc/loadavg))"
PERSIST_NODES=${PERSIST_NODES:-100000}
PERSIST_RUNS=${PERSIST_RUNS:-3}
PERSIST_DB="$WORK/persist/registry.db"
mkdir -p "$WORK/persist"
"$BUILD/bench/persist_bench" --seed "$PERSIST_DB" "$PERSIST_NODES"

python3 - "$BIN" "$PERSIST_DB" "$PERSIST_NODES" "$PERSIST_RUNS" <<'PY' || echo "persistence start-up: measurement failed"
import http.client, json, signal, socket, subprocess, sys, time

binary, db, nodes, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
BAR_S = 2.0

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def ready(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("GET", "/readyz")
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp.status == 200, body
    except OSError:
        return False, b""

times = []
for run in range(runs):
    port = free_port()
    start = time.monotonic()
    proc = subprocess.Popen([binary, "-listen", f"127.0.0.1:{port}", "-db=" + db],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        ok, body = ready(port)
        if ok:
            break
        if proc.poll() is not None:
            sys.exit(f"registry exited with status {proc.returncode} before it was ready")
        if time.monotonic() - start > 120:
            proc.kill()
            sys.exit("registry not ready after 120 s")
        time.sleep(0.002)
    elapsed = time.monotonic() - start
    generation = json.loads(body)["generation"]
    if generation != nodes:
        proc.kill()
        sys.exit(f"ready with generation {generation}, expected {nodes}")
    times.append(elapsed)
    print(f"start-up to first ready, {nodes} saved nodes, run {run + 1}: {elapsed * 1000:.0f} ms")
    # The shutdown's last save rewrites the same nodes.
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=120)

worst = max(times)
print(f"start-up with {nodes} nodes: worst {worst * 1000:.0f} ms, best {min(times) * 1000:.0f} ms "
      f"(bar < {BAR_S * 1000:.0f} ms: worst/bar {worst / BAR_S:.2f})" + ("" if worst < BAR_S else "  MISSED"))
PY
rm -rf "$WORK/persist"
