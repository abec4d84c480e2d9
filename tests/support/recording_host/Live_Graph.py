"""Recording stand-in of the host's live statistics window (see host_recorder), for the
strategy module's tests. Not the `Live_Graph` the command plays on: that one is the package's
(python/tovrek_columns/standin_host/), which draws a real chart."""

from host_recorder import recorder


class LiveGraph:
    def __init__(self, *args, **kwargs):
        recorder.dispatch("LiveGraph", args, kwargs)

    def update_graph(self, *args, **kwargs):
        return recorder.dispatch("update_graph", args, kwargs)

    def keep_alive(self, *args, **kwargs):
        return recorder.dispatch("keep_alive", args, kwargs)

    def run(self, *args, **kwargs):
        return recorder.dispatch("run", args, kwargs)
