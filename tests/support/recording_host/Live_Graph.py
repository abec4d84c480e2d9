"""Recording stand-in of the host's live statistics window (see host_recorder)."""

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
