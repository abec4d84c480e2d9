"""What the plug-in puts into a host's folder: its two modules and the runtime libraries the
Windows wheel vendors for them, each with the digest that tells this build from another.
"""

from __future__ import annotations

import hashlib
import importlib.machinery
import importlib.metadata
from dataclasses import dataclass
from pathlib import Path

from tovrek_columns.errors import Refused

DISTRIBUTION = "tovrek-columns"
STRATEGY = "Tovrek_Columns"
INSTALLER = "Add_strategy_Tovrek_Columns"
MODULES = (STRATEGY, INSTALLER)


@dataclass(frozen=True)
class Build:
    module: str | None  # None for a vendored library
    source: Path
    digest: str

    @property
    def file_name(self):
        return self.source.name


def digest_of(path):
    sha = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def installed_builds():
    """The two plug-in modules of this installation: found beside the package, where the wheel
    puts them, else wherever the import path finds them."""
    beside = [str(Path(__file__).resolve().parent.parent)]
    builds = []
    for module in MODULES:
        spec = importlib.machinery.PathFinder.find_spec(module, beside)
        if spec is None:
            spec = importlib.machinery.PathFinder.find_spec(module)
        if (
            spec is None
            or spec.origin is None
            or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)
        ):
            raise Refused(f"the module {module} is not installed with this package")
        source = Path(spec.origin)
        builds.append(Build(module, source, digest_of(source)))
    return builds


def vendored_libraries():
    """The DLLs the Windows wheel's repair (delvewheel) vendored for the modules, from the
    distribution's file list. For top-level modules it puts them in site-packages itself, beside
    the modules, under names made unique with a hash that the modules' imports are rewritten to;
    a `<distribution>.libs` folder is taken too. Windows looks for a module's DLLs in the module's
    own folder, so in a host's folder they go beside the modules. Other platforms have none."""
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return []
    libraries, names = [], set()
    for file in distribution.files or ():
        parts = file.parts
        if (
            not file.name.lower().endswith(".dll")
            or file.name.lower() in names
            or not (len(parts) == 1 or (len(parts) == 2 and parts[0].endswith(".libs")))
        ):
            continue
        source = Path(distribution.locate_file(file))
        if source.is_file():
            names.add(file.name.lower())
            libraries.append(Build(None, source, digest_of(source)))
    return sorted(libraries, key=lambda build: build.file_name.lower())


def installed_files():
    """What goes into a host's folder, libraries first: a module there never lacks its DLLs."""
    return vendored_libraries() + installed_builds()
