"""How long the what-if page's server takes to answer a change of setting.

Starts `tovrek-columns serve`, then asks for the exact figures of settings of
the defaults' size, each differing from the one before (goal 20, 21, ... as a
slider moves), and prints the round trip through HTTP, the worker and back:
the median, the 95th percentile and the slowest. Then the same while each
request supersedes the one before it without waiting (a slider dragged fast).
Beside it, a plain HTTP server (the standard library's, threads) running the
same analysis on the same settings: the page's round trip as a ratio of the
plain one's (target: at most 1.5x), and the solves per second of 4 clients at
once, each its own tab, as a ratio of the plain server's (target: at least
0.8x). With --browser also the page's own update time in a headless Chromium:
from the change of a setting to the figures and the chart redrawn.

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


# The yardstick: the exact figures of the defaults with the goal of the request, served by
# the standard library's threading HTTP server, nothing checked or guarded.
PLAIN_SERVER = """
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace

from tovrek_columns.exact_figures import odds_figures

DEFAULTS = dict(
    base_unit=1, balance=100, max_loss=50, rule="simulated", column_max=None, max_states=None
)


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        question = SimpleNamespace(**DEFAULTS, goal=float(body["goal"]), threads=None)
        data = json.dumps(odds_figures(question)[1], allow_nan=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"http://127.0.0.1:{server.server_address[1]}/", flush=True)
server.serve_forever()
"""


def start(command=("-m", "tovrek_columns", "serve")):
    process = subprocess.Popen([sys.executable, *command], stdout=subprocess.PIPE, text=True)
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


def round_trips(host, port, requests, client="bench"):
    """The seconds of each of `requests` changes of the goal, one at a time."""
    times = []
    for i in range(requests):
        started = time.perf_counter()
        status, figures = post(host, port, {"client": client, "goal": 20 + i % 40})
        times.append(time.perf_counter() - started)
        assert status == 200 and "percentage" in figures, figures
    return times


def solves_per_second(host, port, clients, requests):
    """Solves a second of `clients` tabs asking at once, `requests` each."""
    threads = [
        threading.Thread(target=round_trips, args=(host, port, requests, f"tab {n}"))
        for n in range(clients)
    ]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return clients * requests / (time.perf_counter() - started)


def beside_the_plain_server(host, port, requests, clients=4):
    """The page's round trip and its solves a second with `clients` tabs, each beside the plain
    server's on the same settings."""
    plain, plain_host, plain_port = start(("-c", PLAIN_SERVER))
    try:
        round_trips(plain_host, plain_port, 20)
        ours, theirs = [], []
        for _ in range(3):  # interleaved, so that a busy moment of the machine hits both
            ours.append(statistics.median(round_trips(host, port, requests)))
            theirs.append(statistics.median(round_trips(plain_host, plain_port, requests)))
        page, yardstick = min(ours), min(theirs)
        print(
            f"round trip: page {1000 * page:.2f} ms, plain server {1000 * yardstick:.2f} ms "
            f"(median of {requests}, best of 3): {page / yardstick:.2f}x (target: at most 1.5x)"
        )
        page_rate = solves_per_second(host, port, clients, requests)
        plain_rate = solves_per_second(plain_host, plain_port, clients, requests)
        print(
            f"{clients} clients at once: page {page_rate:.0f} solves/s, plain server "
            f"{plain_rate:.0f} solves/s: {page_rate / plain_rate:.2f}x (target: at least 0.8x)"
        )
    finally:
        plain.terminate()
        plain.wait(30)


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
        report(
            "one change at a time (defaults, goal 20 to 59)", round_trips(host, port, args.requests)
        )
        beside_the_plain_server(host, port, args.requests)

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
