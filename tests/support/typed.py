"""Values compared with their types and exact bits."""

import math


def typed(value):
    """`value` with its type, and a float with its exact bits, so that comparisons
    tell apart what == does not: 100 from 100.0, 0.0 from -0.0, and one NaN equals
    another. Lists, tuples and dict values are taken item by item; the result of a
    tuple or a number is hashable."""
    if isinstance(value, list):
        return [typed(v) for v in value]
    if isinstance(value, tuple):
        return tuple(typed(v) for v in value)
    if isinstance(value, dict):
        return {key: typed(v) for key, v in value.items()}
    if type(value) is float:
        return (float, "nan" if math.isnan(value) else value.hex())
    return (type(value), value)
