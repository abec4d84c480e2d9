"""What the benchmarks that take one figure a size share: the sizes from the command line."""

import argparse


def sizes(doc, option, default, what):
    """The sizes of `option` (a,b,c; `default` without it) as whole numbers; `what` says
    what they are in --help, under the first line of the benchmark's docstring `doc`."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument(option, default=default, help=f"{what} (default: %(default)s)")
    given = getattr(parser.parse_args(), option.removeprefix("--").replace("-", "_"))
    return [int(size) for size in given.split(",")]
