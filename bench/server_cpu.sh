# Sourced by benchmark sections. measure_cpu <pid> <name> <url> [wrk args]
# runs `measure` and then prints the CPU time the server process <pid> used
# meanwhile: in cores and per request. On a shared machine this figure moves
# far less than requests per second do.
wrk_seconds() {
  python3 -c 'import sys; t=sys.argv[1]; u={"s":1,"m":60,"h":3600}; print(float(t[:-1])*u[t[-1]] if t[-1] in u else float(t))' "$WRK_TIME"
}
measure_cpu() {
  local pid=$1 name=$2
  shift
  local before after
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  measure "$@"
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  python3 - "$before" "$after" "$(getconf CLK_TCK)" "$(wrk_seconds)" "${RPS[$name]}" <<'PY'
import sys
before, after, hz, secs, rps = map(float, sys.argv[1:])
cpu = (after - before) / hz
print(f"{'':28s} server CPU {cpu / secs:.2f} cores, {cpu * 1e6 / (rps * secs):.1f} us/request")
PY
}
