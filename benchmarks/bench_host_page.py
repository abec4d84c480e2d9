"""Speed of reading, checking and rewriting a large host page, as `tovrek-columns host check`
and `host uninstall` do (target: a 200 MB page in seconds, growing in proportion to its size):

    .venv/bin/python benchmarks/bench_host_page.py [--megabytes 25,50,100,200]

Each figure is one run of the installed package's page protocol on a page of the given size
(short lines, CR LF and lone CR line ends mixed, the entry after the anchor) in a fresh folder.
This is a measurement, not a test.
"""

import tempfile
import time
from pathlib import Path

from size_series import sizes
from tovrek_columns import page_protocol

LINES = ("<p>a line of the host's page</p>\r\n", "<td>x</td>\r")


def page_text(megabytes):
    filler = "".join(LINES)
    count = megabytes * 2**20 // len(filler)
    return f"{page_protocol.ANCHOR}\n{page_protocol.ENTRY_LINE}\n" + filler * count


def measure(megabytes):
    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / page_protocol.PAGE
        text = page_text(megabytes)
        page.write_text(text, encoding="utf-8", newline="")
        del text
        started = time.perf_counter()
        state = page_protocol.page_state(page)
        checked = time.perf_counter() - started
        assert state.entries == 1 and state.after_anchor, state
        started = time.perf_counter()
        lines = page_protocol.page_lines(page_protocol.read_page(page))
        kept = "".join(line for line in lines if not page_protocol.is_entry(line))
        del lines
        page_protocol.rewrite(page, kept)
        rewritten = time.perf_counter() - started
    return checked, rewritten


def main():
    for megabytes in sizes(__doc__, "--megabytes", "25,50,100,200", "page sizes in MiB"):
        checked, rewritten = measure(megabytes)
        print(
            f"{megabytes:4d} MiB page: checked in {checked:6.2f} s, entry taken out and the "
            f"page rewritten in {rewritten:6.2f} s"
        )


if __name__ == "__main__":
    main()
