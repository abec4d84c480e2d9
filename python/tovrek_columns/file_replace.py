"""A file moved over another, retried while the platform refuses it for a moment.

On Windows a file that another process holds open (a virus scanner, the
search indexer, a picture viewer, the host's own page view) cannot be replaced
until it lets go: os.replace raises PermissionError. The move is retried for
about a second, pausing longer each time, before that error stands; the file
replaced stays whole either way.
"""

import os
import time

# The pauses between attempts: about a second in all.
REPLACE_PAUSES = (0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.37)


def replace_with_retry(source, destination, *, pauses=REPLACE_PAUSES, sleep=None):
    """os.replace(source, destination), retried after each pause while it raises
    PermissionError; the last attempt's error is raised."""
    sleep = time.sleep if sleep is None else sleep
    for pause in (*pauses, None):
        try:
            os.replace(source, destination)
            return
        except PermissionError:
            if pause is None:
                raise
            sleep(pause)
