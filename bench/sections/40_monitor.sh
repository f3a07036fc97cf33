# Monitor passes: 10,000 probed nodes whose endpoints are served by one local
# server answering 200 after 50 ms, and 100,000 nodes with probing off.
# Bars: the probing pass under 15 s, the heartbeat-only pass under 1 s.
echo "== monitor passes"
AGENT_PORT=$(free_port)
python3 - "$AGENT_PORT" >"$WORK/agent.log" 2>&1 <<'PY' &
import sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        time.sleep(0.05)
        body = b'{"name":"agent"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
ThreadingHTTPServer.request_queue_size = 1024
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
PIDS+=($!)
wait_port "$AGENT_PORT"
ZARN_BENCH_AGENT_PORT=$AGENT_PORT "$BUILD/bench/monitor_bench" --benchmark_min_time=1 2>&1 | grep -E '^BM_|^-|^Benchmark'
