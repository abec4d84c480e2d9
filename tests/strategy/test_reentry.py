"""Calls that come back into the strategy module again and again, through a
rebound module global or a rebound `random.randint`, end in RecursionError as
in plain Python, never in a crash; also on a small thread stack (a stand-in
for the smaller stacks of Windows). Each case runs in a fresh interpreter, so
a crash fails the test instead of ending the session."""

import pytest

from support.interpreters import run_python

REENTRY = {
    # Every estimate calls the module global Tovrek_Columns_Simulator.
    "rebound simulator": """
        Tovrek_Columns.Tovrek_Columns_Simulator = Tovrek_Columns.Tovrek_Columns_Percentage
        def start():
            return Tovrek_Columns.Tovrek_Columns_Percentage(1, 100, 5, 10)
    """,
    # Every spin of a simulated run draws with random.randint.
    "randint that simulates": """
        import random
        random.randint = lambda low, high: Tovrek_Columns.Tovrek_Columns_Simulator(1, 100, 5, 10)
        def start():
            return Tovrek_Columns.Tovrek_Columns_Simulator(1, 100, 5, 10)
    """,
}


@pytest.mark.parametrize("stack", [None, 256 * 1024], ids=["main thread", "256 KiB thread"])
@pytest.mark.parametrize("case", REENTRY)
def test_reentry_ends_in_recursion_error(case, stack):
    result = run_python(f"""
        import textwrap, threading
        import Tovrek_Columns
        exec(textwrap.dedent({REENTRY[case]!r}))
        outcome = []
        def attempt():
            try:
                start()
            except RecursionError:
                outcome.append("RecursionError")
        if {stack!r} is None:
            attempt()
        else:
            threading.stack_size({stack!r})
            thread = threading.Thread(target=attempt)
            thread.start()
            thread.join()
        print(*outcome)
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines()[-1] == "RecursionError"
