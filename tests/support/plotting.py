"""The figures the tests of the pictures look at."""


def kept_figures(monkeypatch):
    """The figures the package's pictures are drawn on (`charts._figure`), kept to be
    looked at: a list that fills as they are made."""
    import tovrek_columns.charts as module

    kept, make = [], module._figure

    def keeping(*args, **kwargs):
        kept.append(make(*args, **kwargs))
        return kept[-1]

    monkeypatch.setattr(module, "_figure", keeping)
    return kept
