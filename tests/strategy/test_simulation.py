"""One simulated run: results, generator state and errors exactly as the
plain-Python model gives them from the same seed, and the bindings it looks up
at each spin."""

import itertools
import math
import os
import random
import _random
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest

from support.interpreters import run_python
from support.simulation import (
    PERCENTAGE,
    SIMULATOR,
    Counted,
    Raising,
    ScriptedRandom,
    outcome,
    same_outcome,
)

if sys.platform == "win32":
    from support.windows_console import OWN_CONSOLE

BASE_UNITS = [0.01, 0.05, 0.07, 0.15, 0.35, 1 / 3, 2.5, 1, 2, 0.005, 0.0025, 0.125, 0.015, 0.1]
BALANCES = [100, 99.99, 50.5, 10, 0.5, 1000.004, 33.335]
GOALS = [5, 20, 0, -3, 0.01, 2.675]
LOSSES = [10, 50, 0.01, 1e-3, 0.004, 30.005]


def grid(sample, seed):
    everything = list(itertools.product(BASE_UNITS, BALANCES, GOALS, LOSSES))
    return random.Random(seed).sample(everything, sample)


@pytest.mark.parametrize("sample_seed", range(4))
def test_settings_grid_matches_the_model(strategy, reference, sample_seed):
    for number, settings in enumerate(grid(150, sample_seed)):
        same_outcome(strategy, reference, SIMULATOR, *settings, seed=number)


@pytest.mark.parametrize(
    "settings",
    [
        (1, 100, 50, 100),
        (0.05, 99.99, 5, 10),
        (0.07, 50.5, 3, 4),
        (1 / 3, 100, 20, 30),
        (2.5, 100, 30, 60),
        (0.15, 10, 2, 5),
        (0.35, 20, 6, 12),
        (1, 100, 5, 10),
    ],
)
def test_many_seeds_match_the_model(strategy, reference, settings):
    for seed in range(40):
        same_outcome(strategy, reference, SIMULATOR, *settings, seed=seed)


@pytest.mark.parametrize(
    "name, settings, departs_at",
    [
        # Whole-cent plans played by the rule of one unit more per loss up to the
        # step whose floor the float rounding puts one cent higher, then by the
        # table: most runs pass that step, and in some a balance on the rule's
        # floor stops there.
        (PERCENTAGE, (0.01, 2.2, 5, 1.1), 2),
        (PERCENTAGE, (0.01, 10, 5, 1.1), 4),
        (SIMULATOR, (0.01, 12.34, 5, 6.6), 2),
        (SIMULATOR, (0.07, 50.5, 20, 30), 31),
        # Runs down to some 290 steps, the rule's steps worked out as they are reached.
        (SIMULATOR, (0.01, 100, 20, 50), 422),
    ],
)
@pytest.mark.parametrize("simd", ["auto", "avx2-no-pdep"])
def test_plans_leaving_one_unit_more_per_loss_match_the_model(
    strategy, reference, monkeypatch, simd, name, settings, departs_at
):
    # avx2-no-pdep: the linear spin of processors whose PDEP and PEXT are slow.
    monkeypatch.setenv("TOVREK_COLUMNS_SIMD", simd)
    unit, balance, _, loss = settings
    floor = round(balance, 2) - round(loss, 2)
    bet = round(2 * unit, 2)
    for _ in range(departs_at):
        bet = round(bet + 2 * unit, 2)
    rule_floor = (round(floor * 100) + (departs_at + 1) * round(unit * 100)) / 100
    assert floor + round(bet / 2, 2) > rule_floor  # the step departs as the case says
    for seed in range(3 if name == PERCENTAGE else 30):
        same_outcome(strategy, reference, name, *settings, seed=seed)


@pytest.mark.parametrize(
    "settings",
    [
        # ints beyond 64 bits, and the float rounding of very large values
        (10**30, 10**32, 10**31, 10**31),
        (2**62, 2**63, 2**62, 2**63),
        (3, 2**63 - 10, 20, 30),
        (0.5, 2.0**45 + 0.37, 20, 30),
        (0.05, 3e13 + 0.25, 5, 10),
        # balances that leave the range kept in whole cents in the middle of a run
        (100, 43_980_465_000, 3000, 1000),
        (2e10, 1e10, 1e12, 1e12),
        (1, -43_980_465_100, 50, 20),
        (1e9, 4e10, 4e10, 4e10),
        # huge goal and loss limit, far beyond every reachable balance
        (1, 100, 1e300, 20),
        (1, 100, 5, 1e300),
        (1, 100, 10**400, 20),
        # mixed int and float
        (1, 100.0, 5, 10),
        (1.0, 100, 5, 10),
        (2, 100, 5.5, 10),
        (3, 100, 7, 10.25),
        # negative and zero-sized stakes that still end
        (-1, 100, 20, 10),
        (0.001, 100, -1, 10),
        (0.004, 100, 0, 10),
    ],
)
def test_outlying_values_match_the_model(strategy, reference, settings):
    for seed in range(5):
        same_outcome(strategy, reference, SIMULATOR, *settings, seed=seed)


@pytest.mark.parametrize(
    "settings",
    [
        (math.nan, 100, 5, 10),
        (1, math.nan, 5, 10),
        (1, 100, math.nan, 10),
        (1, 100, 5, math.nan),
        (math.inf, 100, 5, 10),
        (1, math.inf, 5, 10),
        (1, 100, math.inf, 10),
        (1, 100, 5, math.inf),
        (-math.inf, 100, 5, 10),
        (1, -math.inf, 5, 10),
        (1, 100, -math.inf, 10),
        (1, 100, 5, -math.inf),
        (1e308, 1e308, 1e308, 1e308),
        (1, 1e308, 5, 10),
        (1, 1e308, -1e308, 10),
        (1, 10**400, 5, 10.0),
        (10**400, 100, 5, 10),
        (1, 100, 5, 10**400),
    ],
)
def test_nan_infinities_and_overflow_match_the_model(strategy, reference, settings):
    same_outcome(strategy, reference, SIMULATOR, *settings, seed=1)


@pytest.mark.parametrize(
    "settings",
    [
        (Fraction(1, 3), Fraction(100), Fraction(5), Fraction(10)),
        (Fraction(1, 20), 100, 2, 3),
        (1, Fraction(201, 2), 5, 10),
        (Decimal("0.05"), Decimal("100"), Decimal("2"), Decimal("3")),
        (Decimal("1"), 100, 5, 10),  # Decimal meets float: TypeError after some draws
        (True, 100, 5, 10),
        (1, True, 5, 10),
        (1, 100, True, False),
        (False, 100, 0, 10),
        (1, 100, 5, 10 + 0j),
        (1j, 100, 5, 10),
        ("1", 100, 5, 10),
        (1, "100", 5, 10),
        (1, 100, "5", 10),
        (1, 100, 5, None),
        (None, 100, 5, 10),
        ([1], 100, 5, 10),
        (Raising(1, "round"), 100, 5, 10),
        (1, Raising(100, "round"), 5, 10),
        (Raising(1, "mul"), 100, 5, 10),
        (1, Raising(100, "compare"), 5, 10),
        (1, 100, Raising(5, "sub"), 10),
    ],
)
def test_other_types_and_bad_values_match_the_model(strategy, reference, settings):
    same_outcome(strategy, reference, SIMULATOR, *settings, seed=2)


class IntSub(int):
    pass


class FloatSub(float):
    pass


@pytest.mark.parametrize(
    "settings",
    [
        (IntSub(1), IntSub(100), IntSub(5), IntSub(10)),
        (FloatSub(0.05), FloatSub(99.99), 5, 10),
        (1, FloatSub(100.004), IntSub(5), 10),
    ],
)
def test_number_subclasses_match_the_model(strategy, reference, settings):
    for seed in range(5):
        same_outcome(strategy, reference, SIMULATOR, *settings, seed=seed)


@pytest.mark.parametrize("fail_at", [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 25, 60, 200])
def test_an_error_mid_run_leaves_the_draws_made_so_far(strategy, reference, fail_at):
    def run(function):
        Counted.reset(fail_at)
        return function(Counted(0.05), Counted(10), Counted(1), Counted(2))

    random.seed(4)
    with pytest.raises(ArithmeticError) as got:
        run(strategy.Tovrek_Columns_Simulator)
    got_state, got_count = random.getstate(), Counted.operations
    random.seed(4)
    with pytest.raises(ArithmeticError) as expected:
        run(reference.Tovrek_Columns_Simulator)
    assert str(got.value) == str(expected.value)
    assert got_count == Counted.operations
    assert got_state == random.getstate()


def test_counted_values_give_the_model_result_and_operation_count(strategy, reference):
    for seed in range(3):
        Counted.reset()
        got = outcome(
            strategy.Tovrek_Columns_Simulator,
            Counted(0.07),
            Counted(20.5),
            Counted(3),
            Counted(4),
            seed=seed,
        )
        count = Counted.operations
        Counted.reset()
        expected = outcome(
            reference.Tovrek_Columns_Simulator,
            Counted(0.07),
            Counted(20.5),
            Counted(3),
            Counted(4),
            seed=seed,
        )
        assert got == expected and count == Counted.operations


class TestWorkedExamples:
    """The draws scripted through a rebound `random` global."""

    def test_reaching_the_goal(self, strategy):
        script = ScriptedRandom([3, 0, 1, 2, 5, 4, 7, 8, 10])
        strategy.random = script
        assert strategy.Tovrek_Columns_Simulator(1, 100, 5, 10) == "yes"
        assert script.draws == [] and script.calls == [(0, 36)] * 9

    def test_stopping_below_the_loss_floor(self, strategy):
        script = ScriptedRandom([3, 6, 9, 1, 1])
        strategy.random = script
        assert strategy.Tovrek_Columns_Simulator(1, 100, 50, 10) == "no"
        assert script.draws == [1, 1]

    @pytest.mark.parametrize(
        "settings", [(1, 100, 0, 10), (1, 100, -5, 10), (1, 100, 5, 0.99), (0.05, 100, 5, 0.04)]
    )
    def test_no_spin_at_all(self, strategy, settings):
        script = ScriptedRandom([])
        strategy.random = script
        expected = "yes" if settings[2] <= 0 else "no"
        assert strategy.Tovrek_Columns_Simulator(*settings) == expected
        assert script.calls == []

    def test_a_loss_limit_of_one_unit_allows_the_first_spin(self, strategy):
        script = ScriptedRandom([0])
        strategy.random = script
        assert strategy.Tovrek_Columns_Simulator(1, 100, 5, 1) == "no"
        assert script.calls == [(0, 36)]

    @pytest.mark.parametrize(
        "draw, wins",
        [
            (0, False),
            (36, False),
            (3, False),
            (1, True),
            (35, True),
            (34, True),
            (2, True),
            (33, False),
        ],
    )
    def test_pockets_that_win(self, strategy, draw, wins):
        # One spin at stake 2 from 100 with goal 1: a win ends the run at 101.
        strategy.random = ScriptedRandom([draw, 0, 0, 0, 0, 0])
        assert strategy.Tovrek_Columns_Simulator(1, 100, 1, 3) == ("yes" if wins else "no")

    @pytest.mark.parametrize("draw", [1.0, Fraction(4), Decimal(7), IntSub(10), True])
    def test_numbers_equal_to_a_winning_pocket_win(self, strategy, draw):
        strategy.random = ScriptedRandom([draw])
        assert strategy.Tovrek_Columns_Simulator(1, 100, 1, 3) == "yes"

    @pytest.mark.parametrize("draw", [None, "1", 1.5, 37, -1, 2**70, object()])
    def test_other_draws_lose(self, strategy, draw):
        strategy.random = ScriptedRandom([draw])
        assert strategy.Tovrek_Columns_Simulator(1, 100, 1, 3) == "no"

    def test_a_draw_whose_comparison_raises(self, strategy):
        class Sour:
            def __eq__(self, other):
                raise ValueError("no comparing")

        strategy.random = ScriptedRandom([Sour()])
        with pytest.raises(ValueError, match="no comparing"):
            strategy.Tovrek_Columns_Simulator(1, 100, 1, 3)


class TestBindingsAtEachSpin:
    def test_rebound_random_module_is_called_with_positional_bounds(self, strategy):
        calls = []

        class Fake:
            @staticmethod
            def randint(*args, **kwargs):
                calls.append((args, kwargs))
                return 1

        strategy.random = Fake
        assert strategy.Tovrek_Columns_Simulator(1, 100, 3, 10) == "yes"
        assert calls == [((0, 36), {})] * 3

    def test_missing_random_global_raises_name_error_only_when_a_spin_draws(self, strategy):
        del strategy.random
        assert strategy.Tovrek_Columns_Simulator(1, 100, 0, 10) == "yes"
        with pytest.raises(NameError, match="name 'random' is not defined"):
            strategy.Tovrek_Columns_Simulator(1, 100, 5, 10)

    def test_random_without_randint_raises_attribute_error(self, strategy):
        strategy.random = object()
        with pytest.raises(AttributeError):
            strategy.Tovrek_Columns_Simulator(1, 100, 5, 10)

    def test_random_global_changed_between_spins_is_seen(self, strategy):
        draws = []

        def first(low, high):
            draws.append("first")
            strategy.random = type("Second", (), {"randint": staticmethod(second)})
            return 3

        def second(low, high):
            draws.append("second")
            return 1

        strategy.random = type("First", (), {"randint": staticmethod(first)})
        strategy.Tovrek_Columns_Simulator(1, 100, 3, 10)
        assert draws[:3] == ["first", "second", "second"]


def _patched_getrandbits(self, k):
    return _random.Random.getrandbits(self, k) ^ 1


def _patched_randrange(self, start, stop=None, step=1):
    return (start + 1) % 37


def _patched_randbelow(self, n):
    return 1


@pytest.mark.parametrize(
    "patch",
    [
        "module randint",
        "class randint",
        "class randrange",
        "class _randbelow",
        "class getrandbits",
        "base getrandbits",
        "instance getrandbits",
        "instance randrange",
        "instance _randbelow",
        "randrange defaults",
        "randrange code",
        "index helper",
        "other instance",
        "subclass instance",
    ],
)
def test_replaced_parts_of_the_generator_are_honoured(strategy, reference, monkeypatch, patch):
    inst = random._inst
    other = None  # a generator of its own, seeded like the shared one
    if patch == "module randint":
        monkeypatch.setattr(random, "randint", lambda a, b: 1 + (a + b) % 3)
    elif patch == "class randint":  # random.randint stays bound to the original function
        monkeypatch.setattr(random.Random, "randint", lambda self, a, b: 1)
    elif patch == "class randrange":
        monkeypatch.setattr(random.Random, "randrange", _patched_randrange)
    elif patch == "class _randbelow":
        monkeypatch.setattr(random.Random, "_randbelow", _patched_randbelow)
    elif patch == "class getrandbits":
        monkeypatch.setattr(random.Random, "getrandbits", _patched_getrandbits, raising=False)
    elif patch == "base getrandbits":
        original = _random.Random.getrandbits
        monkeypatch.setattr(_random.Random, "getrandbits", lambda self, k: original(self, k) >> 1)
    elif patch == "instance getrandbits":
        monkeypatch.setattr(inst, "getrandbits", lambda k: 5, raising=False)
    elif patch == "instance randrange":
        monkeypatch.setattr(inst, "randrange", lambda a, b: 2, raising=False)
    elif patch == "instance _randbelow":
        monkeypatch.setattr(inst, "_randbelow", lambda n: 3, raising=False)
    elif patch == "randrange defaults":
        monkeypatch.setattr(random.Random.randrange, "__defaults__", (None, 2))
    elif patch == "randrange code":
        monkeypatch.setattr(random.Random.randrange, "__code__", _patched_randrange.__code__)
    elif patch == "index helper":
        monkeypatch.setattr(random, "_index", lambda value: value + 1)
    elif patch == "other instance":
        other = random.Random()
    elif patch == "subclass instance":

        class Quieter(random.Random):
            def random(self):
                return 0.5

        other = Quieter()
    if other is not None:
        monkeypatch.setattr(random, "randint", other.randint)
    for seed in range(3):
        for settings in [(1, 100, 5, 10), (0.05, 10, 1, 2), (Fraction(1, 2), 10, 2, 3)]:
            results = []
            for model in (strategy, reference):
                if other is not None:
                    other.seed(seed + 100)
                results.append(
                    (
                        outcome(model.Tovrek_Columns_Simulator, *settings, seed=seed),
                        other and other.getstate(),
                    )
                )
            assert results[0] == results[1], (patch, settings, seed)


def test_a_second_generator_instance_keeps_its_own_state(strategy, reference, monkeypatch):
    mine, theirs = random.Random(7), random.Random(7)
    monkeypatch.setattr(strategy, "random", type("R", (), {"randint": mine.randint}))
    monkeypatch.setattr(reference, "random", type("R", (), {"randint": theirs.randint}))
    before = random.getstate()
    assert strategy.Tovrek_Columns_Simulator(0.05, 20, 5, 8) == reference.Tovrek_Columns_Simulator(
        0.05, 20, 5, 8
    )
    assert mine.getstate() == theirs.getstate() and random.getstate() == before


def test_result_is_one_of_two_plain_strings(strategy):
    results = {strategy.Tovrek_Columns_Simulator(1, 100, 5, 10) for _ in range(50)}
    assert results == {"yes", "no"}
    assert all(type(r) is str for r in results)


def test_the_gauss_cache_survives(strategy):
    random.seed(3)
    random.gauss()
    cached = random.getstate()[2]
    assert cached is not None
    strategy.Tovrek_Columns_Simulator(0.05, 20, 5, 8)
    assert random.getstate()[2] == cached


@pytest.mark.parametrize("index", [0, 1, 2, 300, 622, 623, 624])
def test_every_position_of_the_generator_state(strategy, reference, index):
    random.seed(11)
    words = random.getstate()[1][:624]
    for settings in [(1, 100, 5, 10), (0.35, 20, 4, 6), (1, 100, 0, 10)]:
        state = (3, (*words, index), None)
        random.setstate(state)
        got = strategy.Tovrek_Columns_Simulator(*settings), random.getstate()
        random.setstate(state)
        expected = reference.Tovrek_Columns_Simulator(*settings), random.getstate()
        assert got == expected


def test_runs_of_many_blocks_of_the_generator(strategy, reference):
    # Long runs: many regenerations of the 624-word block within one run.
    for seed in range(3):
        same_outcome(strategy, reference, SIMULATOR, 0.01, 100, 8, 10, seed=seed)


@pytest.mark.parametrize("simd", ["auto", "baseline", "avx2-no-pdep"])
def test_runs_that_end_at_every_draw_of_a_block(strategy, reference, monkeypatch, simd):
    # Runs of a few spins each, one after the other, end at every position of
    # the generator's blocks: inside and at the edges of each 64-word group of
    # draws, and at the last draw of a block, whose words after it are used by
    # the next run's first draw. Each call hands the generator back; the
    # estimate keeps it between its runs.
    monkeypatch.setenv("TOVREK_COLUMNS_SIMD", simd)
    for index in (0, 63, 64, 65, 500, 624):
        random.seed(index)
        start = (3, (*random.getstate()[1][:624], index), None)
        random.setstate(start)
        got = [strategy.Tovrek_Columns_Simulator(1, 100, 1, 10) for _ in range(1500)]
        got_state = random.getstate()
        random.setstate(start)
        expected = [reference.Tovrek_Columns_Simulator(1, 100, 1, 10) for _ in range(1500)]
        assert got == expected and got_state == random.getstate(), index
    for seed in range(2):
        same_outcome(strategy, reference, PERCENTAGE, 1, 100, 1, 10, seed=seed)
        same_outcome(strategy, reference, PERCENTAGE, 0.25, 100, 0.25, 1.5, seed=seed)


def test_the_block_work_follows_the_environment_as_the_interpreter_sets_it(probe, monkeypatch):
    # The choice reads TOVREK_COLUMNS_SIMD through the C runtime at each call:
    # os.environ must reach it there (on Windows, the UCRT the interpreter uses).
    monkeypatch.setenv("TOVREK_COLUMNS_SIMD", "baseline")
    assert probe.block_work() == "baseline"
    monkeypatch.delenv("TOVREK_COLUMNS_SIMD")
    if not probe.avx2_usable():
        pytest.skip("this processor or system has no AVX2: the baseline is the only block work")
    assert probe.block_work() == "avx2"
    monkeypatch.setenv("TOVREK_COLUMNS_SIMD", "baseline")
    assert probe.block_work() == "baseline"


@pytest.mark.parametrize(
    "name", ["test_simulation.py", "test_estimates.py", "test_simulation_reliability.py"]
)
def test_the_baseline_block_work_gives_the_same_results(name):
    # TOVREK_COLUMNS_SIMD=baseline keeps to SSE2 where AVX2 would be chosen:
    # the differential tests of the simulation again, that way (a file a test,
    # so that a parallel run spreads them).
    tests = Path(__file__).resolve().parent
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-x",
            "-p",
            "no:cacheprovider",
            "-k",
            "not baseline_block_work",
            str(tests / name),
        ],
        capture_output=True,
        text=True,
        cwd=tests.parent.parent,
        timeout=900,
        env=dict(os.environ, TOVREK_COLUMNS_SIMD="baseline"),
        # Its Ctrl-C tests press it at a console of their own, not at this run's.
        **({"creationflags": OWN_CONSOLE} if sys.platform == "win32" else {}),
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-2000:]


def test_the_generator_moves_through_getstate_when_its_layout_cannot_be_confirmed():
    # The layout check at load builds a Random instance; if that fails, the
    # state is moved through getstate()/setstate() instead. Results and the
    # generator afterwards are the same either way.
    result = run_python("""
        import random, sys
        original = random.Random.__init__
        def refuse(self, *args, **kwargs):
            raise RuntimeError("no instances while the strategy module loads")
        random.Random.__init__ = refuse
        import Tovrek_Columns
        random.Random.__init__ = original
        from support import simulation_reference
        for seed in range(4):
            for settings in [(1, 100, 50, 100), (0.05, 99.99, 5, 10), (2.5, 50.5, 20, 30)]:
                random.seed(seed)
                ours = [Tovrek_Columns.Tovrek_Columns_Simulator(*settings) for _ in range(3)]
                ours.append(Tovrek_Columns.Tovrek_Columns_Percentage(*settings))
                state = random.getstate()
                random.seed(seed)
                model = [simulation_reference.Tovrek_Columns_Simulator(*settings) for _ in range(3)]
                model.append(simulation_reference.Tovrek_Columns_Percentage(*settings))
                assert ours == model and state == random.getstate(), (seed, settings)
        print("same")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "same"
