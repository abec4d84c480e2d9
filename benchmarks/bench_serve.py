"""How long the what-if page's server takes to answer a change of setting.

Starts `tovrek-columns serve`, then asks for the exact figures of settings of
the defaults' size, each differing from the one before (goal 20, 21, ... as a
slider moves), and prints the round trip through HTTP, the worker and back:
the median, the 95th percentile and the slowest. Then the same while each
request supersedes the one before it without waiting (a slider dragged fast).

    python benchmarks/bench_serve.py [--requests N]
"""

import argparse
import http.client
import json
import statistics
import subprocess
import sys
import threading
import time
from urllib.parse import urlsplit


def start():
    process = subprocess.Popen([sys.executable, "-m", "tovrek_columns", "serve"],
                               stdout=subprocess.PIPE, text=True)
    url = process.stdout.readline().strip()
    parts = urlsplit(url)
    return process, parts.hostname, parts.port


def post(host, port, body):
    connection = http.client.HTTPConnection(host, port, timeout=60)
    try:
        connection.request("POST", "/api/exact", json.dumps(body),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


def report(name, seconds):
    ms = sorted(1000 * s for s in seconds)
    p95 = ms[min(len(ms) - 1, int(0.95 * len(ms)))]
    print(f"{name}: {len(ms)} requests, median {statistics.median(ms):.1f} ms, "
          f"95th percentile {p95:.1f} ms, slowest {ms[-1]:.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()
    process, host, port = start()
    try:
        post(host, port, {"client": "warm-up"})
        times = []
        for i in range(args.requests):
            started = time.perf_counter()
            status, figures = post(host, port, {"client": "bench", "goal": 20 + i % 40})
            times.append(time.perf_counter() - started)
            assert status == 200 and "percentage" in figures, figures
        report("one change at a time (defaults, goal 20 to 59)", times)

        # Requests of one tab sent without waiting: all but the last may be superseded.
        answers, threads = [], []
        started = time.perf_counter()
        for i in range(20):
            thread = threading.Thread(target=lambda i=i: answers.append(
                post(host, port, {"client": "drag", "goal": 20 + i})[0]))
            thread.start()
            threads.append(thread)
            time.sleep(0.005)
        for thread in threads:
            thread.join()
        print(f"20 changes 5 ms apart: done in {1000 * (time.perf_counter() - started):.0f} ms, "
              f"{answers.count(200)} answered, {answers.count(409)} superseded")
    finally:
        process.terminate()
        process.wait(30)


if __name__ == "__main__":
    main()
