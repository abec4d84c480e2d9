"""Shared by the installer tests."""


def interpreter_error(action):
    """The line the installer prints for the error that `action` raises in the interpreter."""
    try:
        action()
    except Exception as error:
        return f"An error occurred: {error}\n"
    raise AssertionError("no error")
