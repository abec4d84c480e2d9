"""How long the what-if page's server takes to answer a change of setting.

Starts `tovrek-columns serve`, then asks for the exact figures of settings of
the defaults' size, each differing from the one before (goal 20, 21, ... as a
slider moves), and prints the round trip through HTTP, the worker and back:
the median, the 95th percentile and the slowest. Then the same while each
request supersedes the one before it without waiting (a slider dragged fast).
With --browser also the page's own update time in a headless Chromium: from
the change of a setting to the figures and the chart redrawn.

    python benchmarks/bench_serve.py [--requests N] [--browser]
"""

import argparse
import http.client
import json
import statistics
import subprocess
import sys
import threading
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit


def start():
    process = subprocess.Popen(
        [sys.executable, "-m", "tovrek_columns", "serve"], stdout=subprocess.PIPE, text=True
    )
    url = process.stdout.readline().strip()
    parts = urlsplit(url)
    return process, parts.hostname, parts.port


def post(host, port, body):
    connection = http.client.HTTPConnection(host, port, timeout=60)
    try:
        connection.request(
            "POST", "/api/exact", json.dumps(body), {"Content-Type": "application/json"}
        )
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


def report(name, seconds):
    ms = sorted(1000 * s for s in seconds)
    p95 = ms[min(len(ms) - 1, int(0.95 * len(ms)))]
    print(
        f"{name}: {len(ms)} requests, median {statistics.median(ms):.1f} ms, "
        f"95th percentile {p95:.1f} ms, slowest {ms[-1]:.1f} ms"
    )


def in_browser(host, port, changes=40):
    """The page's update time for goal 21, 22, ... typed one after the other."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from support.browser import DevTools, chromium_executable

    with tempfile.TemporaryDirectory() as profile:
        browser = DevTools(chromium_executable(), profile)
        try:
            page = browser.open(f"http://{host}:{port}/")
            first = browser.wait_until(
                page,
                "!document.body.dataset.pending && document.body.dataset.updateMs",
                "the first figures",
            )
            times = []
            for i in range(changes):
                browser.evaluate(
                    page,
                    f"""(() => {{
                    delete document.body.dataset.updateMs;
                    const input = document.getElementById('goal');
                    input.value = '{21 + i}';
                    input.dispatchEvent(new Event('input'));
                }})()""",
                )
                times.append(
                    float(browser.wait_until(page, "document.body.dataset.updateMs", "the figures"))
                    / 1000
                )
        finally:
            browser.close()
    print(f"page, first view: {float(first):.0f} ms (the first chart drawn, the workers warming)")
    report("page, change to redrawn figures and chart", times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--browser", action="store_true")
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
            thread = threading.Thread(
                target=lambda i=i: answers.append(
                    post(host, port, {"client": "drag", "goal": 20 + i})[0]
                )
            )
            thread.start()
            threads.append(thread)
            time.sleep(0.005)
        for thread in threads:
            thread.join()
        print(
            f"20 changes 5 ms apart: done in {1000 * (time.perf_counter() - started):.0f} ms, "
            f"{answers.count(200)} answered, {answers.count(409)} superseded"
        )
        if args.browser:
            in_browser(host, port)
    finally:
        process.terminate()
        process.wait(30)


if __name__ == "__main__":
    main()
