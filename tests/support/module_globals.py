"""A module's globals restored after a block."""

import contextlib


@contextlib.contextmanager
def globals_restored(module):
    """Gives `module` back with exactly the globals it had, whatever the test rebound."""
    saved = dict(vars(module))
    try:
        yield module
    finally:
        for name in list(vars(module)):
            if name not in saved:
                delattr(module, name)
        for name, value in saved.items():
            setattr(module, name, value)
