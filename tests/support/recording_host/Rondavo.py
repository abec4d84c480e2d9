"""Recording stand-in of the host's table driver (see host_recorder), for the strategy module's
tests. Not the `Rondavo` the command plays on: that one is the package's
(python/tovrek_columns/standin_host/), a simulated table."""

from host_recorder import recorder

OPERATIONS = (
    "result_check",
    "max_bets",
    "is_light",
    "mute",
    "speak_message",
    "find_best_combination",
    "can_I_bet",
    "click_at_base_unit",
    "click_on_column",
    "bet_time_closed",
    "format_time",
    "save_balance",
    "save_data",
    "send_email",
    "get_base_units",
)


def _operation(name):
    def operation(*args, **kwargs):
        return recorder.dispatch(name, args, kwargs)

    operation.__name__ = name
    return operation


for _name in OPERATIONS:
    globals()[_name] = _operation(_name)
