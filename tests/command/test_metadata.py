"""The installed distribution's metadata, as pip and an index show it: the one the tests
run on, so on Windows that of the shipped wheel."""

from importlib import metadata


def test_the_metadata_names_its_licence_and_what_the_package_is():
    distribution = metadata.distribution("tovrek-columns")
    fields = distribution.metadata
    assert fields["Metadata-Version"] == "2.4"
    assert fields["License-Expression"] == "LicenseRef-Proprietary"
    assert fields.get_all("License-File") == ["LICENSE"]
    assert distribution.read_text("licenses/LICENSE").startswith("Tovrek Columns\nCopyright")
    assert {
        "Environment :: Console",
        "Operating System :: Microsoft :: Windows",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3.12",
        "Topic :: Games/Entertainment",
    } <= set(fields.get_all("Classifier"))
