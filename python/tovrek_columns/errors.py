"""The errors a command stops with; each message is one line for the user."""


class RunFailed(Exception):
    """The run could not be completed; the message is one line for the user."""


class Refused(Exception):
    """A request that cannot be carried out; the message is one line for the user, and nothing
    has been changed."""
