#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS (default 600) on a working copy of
# its seed corpus (<build>/corpus-<name>, seeded from fuzz/corpus/<name>) and
# prints, per target, the executions and the final coverage. Crashing inputs
# go to <build>/artifacts-<name>/; the exit status is non-zero when any
# target failed.
#   usage: fuzz/run.sh [build-dir]      (FUZZ_TARGETS="a b" picks targets)
set -uo pipefail

build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-600}
src=$(cd "$(dirname "$0")" && pwd)
targets=(${FUZZ_TARGETS:-json_registration json_edge json_heartbeat node_payload
  validate_registration endpoint_policy list_query http_router})

# UBSan reports are findings too: stop at the first one.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

failed=0
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (build the zarn_fuzz target first)" >&2
    exit 1
  fi
  corpus="$build/corpus-$t"
  artifacts="$build/artifacts-$t/"
  log="$build/fuzz-$t.log"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$src/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  dict=()
  case "$t" in
    http_router) dict=(-dict="$src/http.dict") ;;
    json_* | node_payload | validate_registration) dict=(-dict="$src/json.dict") ;;
  esac
  echo "fuzz: $t for ${seconds}s (log $log)"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "${dict[@]}" "$corpus" >"$log" 2>&1
  rc=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (exit $rc; see $log and $artifacts)"
    failed=1
  fi
  line=$(printf '%-22s executions=%-10s %-22s %s' "$t" "${execs:-?}" "${cov:-cov: ?}" "$result")
  echo "$line"
  summary+=("$line")
done

echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
exit $failed
