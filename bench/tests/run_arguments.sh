#!/usr/bin/env bash
# The run scripts of the benchmarks refuse an argument they do not know with the usage
# (exit 2) and print the usage for --help (exit 0), both before they build anything;
# socket_bench itself refuses a benchmark name it does not know.
#
#   run_arguments.sh [SOCKET_BENCH_EXE]     (the program is run under wine when given)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0

expect() {
  local code=$1 pattern=$2
  shift 2
  local output status
  output=$("$@" 2>&1 </dev/null)
  status=$?
  if [ "$status" -ne "$code" ] || ! grep -qF -- "$pattern" <<<"$output"; then
    echo "FAILED: '$*' exited $status (expected $code) and printed:"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

for bench in pellicor orvane socket; do
  expect 0 "usage: bench/$bench/run" "$root/bench/$bench/run" --help
  expect 0 "usage: bench/$bench/run" "$root/bench/$bench/run" -h
  expect 2 "usage: bench/$bench/run" "$root/bench/$bench/run" --dry-run
done
expect 2 "unknown argument 'thruput'" "$root/bench/socket/run" thruput
expect 2 "unknown argument 'thruput'" "$root/bench/socket/run" throughput thruput
expect 2 "requests goes alone" "$root/bench/socket/run" requests asio
expect 2 "usage: bench/pellicor/run" "$root/bench/pellicor/run" --help more
expect 2 "usage: bench/orvane/run" "$root/bench/orvane/run" ""
if [ $# -gt 0 ]; then
  expect 2 "usage: socket_bench" wine "$1" thruput
  expect 0 "usage: socket_bench" wine "$1" --help
fi
[ "$failures" -eq 0 ] && echo "run arguments: all refused or answered as they should be"
exit $((failures > 0))
