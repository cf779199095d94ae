#!/usr/bin/env python3
"""Counts the wineserver's requests per unit of work of each line of the socket
benchmark's asio comparison, from `socket_bench requests` (its output and a
+server trace of the wineserver, as bench/socket/run requests makes them).

Each line ran alone at two sizes between two marks (events named
"socket-bench-mark begin|W|L|UNITS" and "... end|..."). A request is a trace line
"TTTT: name( ..." of the benchmark's thread; per unit is the difference of the two
sizes over the difference of their units, so that what a run costs once (set-up,
the end) drops out. Requests of other threads of any process between the marks
are counted beside them.

    requests.py OUTPUT TRACE
"""
import collections
import re
import sys

REQUEST = re.compile(r"^([0-9a-f]{4}): (\w+)\( ")
MARK = re.compile(r'name=L"socket-bench-mark (begin|end)\|(\d+)\|(\d+)\|(\d+)"')


def main(output_path, trace_path):
    thread = None
    workloads, lines = {}, {}
    with open(output_path, encoding="utf-8", errors="replace") as output:
        for text in output:
            if text.startswith("requests: thread "):
                thread = text.split()[-1].rjust(4, "0")
            elif text.startswith("requests: workload "):
                key, name = text[len("requests: workload "):].rstrip("\n").split(": ", 1)
                workloads[key] = name
            elif text.startswith("requests: line "):
                key, name = text[len("requests: line "):].rstrip("\n").split(": ", 1)
                lines[key] = name
            elif "FAILED" in text:
                print(text.rstrip())
    if thread is None:
        sys.exit("requests.py: no thread id in the output (did socket_bench run?)")

    # (workload, line) -> list of (units, own requests Counter, others' requests)
    runs = collections.defaultdict(list)
    current = None
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for text in trace:
            match = REQUEST.match(text)
            if not match:
                continue
            mark = MARK.search(text)
            if mark:
                phase, w, l, units = mark.groups()
                if phase == "begin":
                    current = (w, l, int(units), collections.Counter(), [0])
                elif current is not None:
                    runs[(current[0], current[1])].append((current[2], current[3], current[4][0]))
                    current = None
                continue
            if current is None:
                continue
            if match.group(1) == thread:
                current[3][match.group(2)] += 1
            else:
                current[4][0] += 1

    print("wineserver requests per unit of work (both ends on the benchmark's thread; "
          "difference of two sizes)")
    for w in sorted(workloads, key=int):
        print(f"  {workloads[w]}")
        for key in sorted((k for k in lines if k.split("|")[0] == w), key=lambda k: int(k.split("|")[1])):
            l = key.split("|")[1]
            measured = sorted(runs.get((w, l), []), key=lambda r: r[0])
            if len(measured) != 2 or measured[1][0] == measured[0][0]:
                print(f"    {lines[key]:<52} (not counted)")
                continue
            (small, few, others_few), (large, many, others_many) = measured
            units = large - small
            total = (sum(many.values()) - sum(few.values())) / units
            others = (others_many - others_few) / units
            names = collections.Counter(many)
            names.subtract(few)
            parts = ", ".join(f"{name} {count / units:.2f}" for name, count in names.most_common()
                              if abs(count / units) >= 0.05)
            print(f"    {lines[key]:<52} {total:8.2f}   ({parts}){f'; other threads {others:.2f}' if others else ''}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
