"""Loading the strategy module: one module object per process, its globals in
order, a single interpreter, and a failed load that can be retried."""

import pytest

from support.interpreters import (
    SECOND_INTERPRETER_REFUSAL,
    in_second_interpreter,
    on_a_second_module_object,
    run_python,
)

EXPECTED_GLOBALS = [
    "Rondavo",
    "time",
    "random",
    "Live_Graph",
    "datetime",
    "get_corresponding_columns",
    "Tovrek_Columns_Strategy",
    "Tovrek_Columns_Simulator",
    "Tovrek_Columns_Percentage",
    "Tovrek_Columns_Optimal_Base_Unit",
]


def check(code, **kwargs):
    result = run_python(code, **kwargs)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_module_globals_are_bound_in_order_and_nothing_more():
    out = check("""
        import datetime, random, sys, time
        import Rondavo, Live_Graph
        import Tovrek_Columns as m
        own = [name for name in vars(m) if not name.startswith("__")]
        print(own)
        assert m.Rondavo is Rondavo and m.Live_Graph is Live_Graph
        assert m.time is time and m.random is random and m.datetime is datetime.datetime
        assert m.__doc__ is None and m.get_corresponding_columns.__doc__ is None
        assert m.__name__ == "Tovrek_Columns" and m.__file__.endswith(m.__spec__.origin[-20:])
        assert not hasattr(m, "__path__")
        assert Rondavo.recorder.trace == [], "loading calls nothing on the host"
    """)
    assert out.strip() == repr(EXPECTED_GLOBALS)


def test_reimport_reload_and_removal_give_the_same_module_and_functions():
    check("""
        import importlib, sys
        import Tovrek_Columns as first
        function = first.get_corresponding_columns
        first.marker = object()
        import Tovrek_Columns as again
        assert again is first
        del sys.modules["Tovrek_Columns"]
        import Tovrek_Columns as after_removal
        assert after_removal is first and after_removal.marker is first.marker
        assert importlib.reload(first) is first
        assert first.get_corresponding_columns is function
    """)


def test_execution_on_a_second_module_object_is_refused():
    out = check(on_a_second_module_object("Tovrek_Columns"))
    assert out.strip() == (
        "Module 'Tovrek_Columns' has already been imported. Re-initialisation is not supported."
    )


def test_a_second_interpreter_is_refused():
    out = check("import Tovrek_Columns\n" + in_second_interpreter("import Tovrek_Columns"))
    assert out.strip() == SECOND_INTERPRETER_REFUSAL


@pytest.mark.parametrize(
    "breaking, repair, expected",
    [
        (
            'sys.modules["Rondavo"] = None',
            'del sys.modules["Rondavo"]',
            "ModuleNotFoundError: import of Rondavo halted; None in sys.modules",
        ),
        (
            'sys.modules["Live_Graph"] = None',
            'del sys.modules["Live_Graph"]',
            "ModuleNotFoundError: import of Live_Graph halted; None in sys.modules",
        ),
        (
            "saved = builtins.max; del builtins.max",
            "builtins.max = saved",
            "NameError: name 'max' is not defined",
        ),
    ],
)
def test_a_failed_load_leaves_the_module_importable_again(breaking, repair, expected):
    out = check(f"""
        import builtins, sys
        {breaking}
        try:
            import Tovrek_Columns
        except Exception as error:
            print(type(error).__name__ + ": " + str(error))
        assert "Tovrek_Columns" not in sys.modules
        {repair}
        import Tovrek_Columns
        import Rondavo
        assert Tovrek_Columns.Rondavo is Rondavo
        assert Tovrek_Columns.get_corresponding_columns(1, 2) is None
    """)
    assert out.strip() == expected


def test_member_of_a_package_is_also_listed_under_its_bare_name(tmp_path):
    check(f"""
        import importlib.util, shutil, sys
        origin = importlib.util.find_spec("Tovrek_Columns").origin
        import os
        package = os.path.join({str(tmp_path)!r}, "pkg")
        os.makedirs(package)
        open(os.path.join(package, "__init__.py"), "w").close()
        shutil.copy(origin, package)
        sys.path.insert(0, {str(tmp_path)!r})
        sys.modules["Rondavo"] = None
        try:
            import pkg.Tovrek_Columns
        except ImportError:
            pass
        # A failed load leaves no half-made module under either name.
        assert "pkg.Tovrek_Columns" not in sys.modules and "Tovrek_Columns" not in sys.modules
        del sys.modules["Rondavo"]
        import pkg.Tovrek_Columns as member
        assert member.__name__ == "pkg.Tovrek_Columns" and member.__package__ == "pkg"
        assert sys.modules["Tovrek_Columns"] is member
        import Tovrek_Columns
        assert Tovrek_Columns is member
    """)


def test_globals_are_looked_up_at_each_use(strategy, host):
    import types

    host.answer_each("result_check", [5, 10])
    assert strategy.get_corresponding_columns("casino", "table") == (2, 1)
    strategy.Rondavo = types.SimpleNamespace(
        result_check=lambda casino, table, i: [3, 0, 1][i - 1] if i <= 3 else 0
    )
    assert strategy.get_corresponding_columns("casino", "table") == (3, 1)
    del strategy.Rondavo
    with pytest.raises(NameError, match=r"^name 'Rondavo' is not defined$"):
        strategy.get_corresponding_columns("casino", "table")
    strategy.Rondavo = types.SimpleNamespace()
    with pytest.raises(AttributeError, match="result_check"):
        strategy.get_corresponding_columns("casino", "table")
