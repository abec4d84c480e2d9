"""The errors a command stops with; each message is one line for the user."""


class RunFailed(Exception):
    """The run could not be completed; the message is one line for the user."""


class Refused(Exception):
    """A request that cannot be carried out; the message is one line for the user, and nothing
    has been changed."""


# How to get the plotting extra, from the wheel or from a checkout of the sources.
# Double quotes, the one quoting that cmd.exe, PowerShell and the POSIX shells all take.
MATPLOTLIB_HINT = 'pip install matplotlib (in a checkout of the sources: pip install ".[plot]")'

# The command's exit statuses: done, a run that failed (or a check that found something
# wrong), a setting refused before anything ran, and Ctrl-C.
EXIT_OK, EXIT_FAILED, EXIT_REFUSED, EXIT_INTERRUPTED = 0, 1, 2, 130
