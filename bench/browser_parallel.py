"""Times twenty parallel echo calls in chromium, plain WebSockets against harbseal.js
(see run_browser_bench.sh). Prints each round and the median of each way."""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from browser_env import BrowserRun  # noqa: E402

rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
run = BrowserRun()
try:
    results = run.drive(["parallelBench"], run.params(rounds=rounds))
finally:
    run.stop()
bench = results["parallelBench"]
print(f"browser: {results['browserVersion']}, {rounds} rounds of 20 parallel /ws/echo calls")
for name, label in [("plain", "20 plain WebSockets at once"), ("client", "harbseal.js, at most 4 in flight")]:
    times = bench[name]
    print(f"{label:36s} median {statistics.median(times) / 1000:.2f} s  "
          f"(min {min(times) / 1000:.2f} s, max {max(times) / 1000:.2f} s; rounds: "
          + ", ".join(f"{t / 1000:.2f}" for t in times) + ")")
