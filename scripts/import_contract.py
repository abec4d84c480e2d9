#!/usr/bin/env python3
"""The package's layering, checked from its sources (every import, also one inside a function):

- the library (every module but cli.py, __main__.py, commands/ and web/) imports neither the
  commands, the command line nor the page;
- web/ imports neither the commands nor the command line (the serve command hands it what it
  needs);
- only charts.py draws: no other module imports matplotlib (the stand-in host's own live window
  aside, as a real host draws its own).

Prints one line per import that breaks a rule and exits with status 1 if there is one.
"""

import ast
import sys
from pathlib import Path

PACKAGE = "tovrek_columns"
ROOT = Path(__file__).resolve().parent.parent / "python" / PACKAGE

# (who, may not import, why)
RULES = (
    ("library", ("cli", "commands", "web"), "the library is below the commands and the page"),
    ("web", ("cli", "commands"), "the page is not above the command line"),
)
DRAWING = {"charts.py", "standin_host/Live_Graph.py"}


def layer(relative: str) -> str:
    if relative in ("cli.py", "__main__.py"):
        return "cli"
    top = relative.split("/", 1)[0]
    return top if top in ("commands", "web") else "library"


def imported(tree, module_name):
    """(line, dotted name) of every import in `tree`, relative ones made absolute."""
    package = module_name.rsplit(".", 1)[0]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(parts + ([base] if base else []))
            yield node.lineno, base
            for alias in node.names:
                yield node.lineno, f"{base}.{alias.name}"


def violations(root: Path = ROOT):
    found = {}  # (file, line, why) -> what it imports
    for path in sorted(root.rglob("*.py")):
        relative = path.relative_to(root).as_posix()
        name = PACKAGE + "." + relative[: -len(".py")].replace("/", ".")
        if name.endswith(".__init__"):
            name = name[: -len(".__init__")] + ".__init__"
        who = layer(relative)
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        for line, target in imported(tree, name):
            parts = target.split(".")
            if parts[0] == "matplotlib" and relative not in DRAWING:
                found.setdefault((relative, line, "only charts.py draws"), parts[0])
            if parts[0] != PACKAGE or len(parts) < 2:
                continue
            for rule_who, forbidden, why in RULES:
                if who == rule_who and parts[1] in forbidden:
                    found.setdefault((relative, line, why), ".".join(parts[:2]))
    return [
        f"{file}:{line}: imports {what}: {why}" for (file, line, why), what in sorted(found.items())
    ]


def main():
    found = violations()
    for line in found:
        print(line)
    if found:
        return 1
    print("imports: the layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
