"""Frozen value classes for the settings, without the dataclasses module: with `inspect`, its
import costs a command's start-up more than all the rest of its settings.

A subclass of `Frozen` takes its fields from its annotations, in order, a base class's first
(a field named again keeps its place and takes the new default); the value assigned in the
class body is the field's default, and a field without one must be given. An instance has
`__init__`, `__eq__`, `__hash__` and `__repr__` as a frozen dataclass's, no attribute can be
set or deleted, and `replace(**changes)` gives a changed copy. A default whose module the
start-up does without is `Later(build)`: built when the class is first used.
"""

_MISSING = object()


class FrozenInstanceError(AttributeError):
    """An attribute of a frozen instance was set or deleted."""


class Later:
    """A default built by `build()` when its class is first used (an instance, `fields`, or
    the default read from the class)."""

    def __init__(self, build):
        self.build = build

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner):
        fields(owner)  # puts the built value in this one's place
        return getattr(owner, self.name)


class Field:
    __slots__ = ("name", "default", "owner")

    def __init__(self, name, default, owner):
        self.name, self.default, self.owner = name, default, owner

    def __repr__(self):
        return f"Field({self.name!r}, default={self.default!r})"


def fields(kind) -> tuple:
    """The fields of a `Frozen` class or instance, in order."""
    kind = kind if isinstance(kind, type) else type(kind)
    if kind._later:
        for item in kind._fields:
            if isinstance(item.default, Later):
                item.default = item.default.build()
                setattr(item.owner, item.name, item.default)
        kind._later = False
    return kind._fields


class Frozen:
    _fields = ()
    _later = False

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        found = {item.name: item for item in cls._fields}
        for name in cls.__dict__.get("__annotations__", {}):
            default = cls.__dict__.get(name, _MISSING)
            found[name] = Field(name, default, cls)
            cls._later = cls._later or isinstance(default, Later)
        cls._fields = tuple(found.values())

    def __init__(self, *args, **kwargs):
        items = fields(self)
        name = type(self).__qualname__
        if len(args) > len(items):
            raise TypeError(f"{name}() takes {len(items)} positional arguments, not {len(args)}")
        values = dict(zip((item.name for item in items), args))
        for key, value in kwargs.items():
            if key in values:
                raise TypeError(f"{name}() got multiple values for argument {key!r}")
            values[key] = value
        unknown = set(values).difference(item.name for item in items)
        if unknown:
            raise TypeError(f"{name}() got an unexpected keyword argument {min(unknown)!r}")
        for item in items:
            value = values.get(item.name, item.default)
            if value is _MISSING:
                raise TypeError(f"{name}() missing required argument {item.name!r}")
            object.__setattr__(self, item.name, value)

    def _values(self) -> tuple:
        return tuple(getattr(self, item.name) for item in fields(self))

    def __eq__(self, other):
        if other.__class__ is self.__class__:
            return self._values() == other._values()
        return NotImplemented

    def __hash__(self):
        return hash(self._values())

    def __repr__(self):
        shown = ", ".join(f"{item.name}={getattr(self, item.name)!r}" for item in fields(self))
        return f"{type(self).__qualname__}({shown})"

    def __setattr__(self, name, value):
        raise FrozenInstanceError(f"cannot assign to field {name!r}")

    def __delattr__(self, name):
        raise FrozenInstanceError(f"cannot delete field {name!r}")

    def replace(self, **changes):
        """A copy with `changes`; the other fields as they are."""
        current = {item.name: getattr(self, item.name) for item in fields(self)}
        return type(self)(**{**current, **changes})
