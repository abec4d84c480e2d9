"""`tovrek-columns serve`: the what-if page on a local web server (the `web` extra)."""

import ipaddress

from tovrek_columns import web
from tovrek_columns.commands.options import add_command, add_count_option
from tovrek_columns.errors import RunFailed
from tovrek_columns.settings import SettingsError
from tovrek_columns.web.server import LOOPBACK

DESCRIPTION = (
    "Serves a page on this computer: the exact figures of the settings as "
    "they are moved, the sweep's heat maps, and dry runs on the simulated "
    f"table. Needs the web extra: {web.INSTALL_HINT}. The address is printed "
    "first; Ctrl-C stops the server."
)


def register(commands):
    serve = add_command(commands, "serve", DESCRIPTION, run=run, check=check)
    add_count_option(serve, "--port", 0, "the port to listen on (default: a free one)")
    serve.add_argument("--open", action="store_true", help="open the page in a browser")
    serve.add_argument(
        "--host",
        default=LOOPBACK,
        metavar="ADDRESS",
        help="the address to listen on (default: %(default)s, this computer "
        "only); any other address serves the page, and the work it starts, "
        "to every machine that can reach that address, with no sign-in",
    )


def check(args):
    if not 0 <= args.port <= 65535:
        raise SettingsError(f"--port must be 0 to 65535, not {args.port}")
    if args.host != "localhost":
        try:
            ipaddress.ip_address(args.host)
        except ValueError:
            raise SettingsError(
                f"--host must be an IP address or localhost, not {args.host!r}"
            ) from None
    missing = web.missing()
    if missing:
        raise SettingsError(f"serve needs {', '.join(missing)}: {web.INSTALL_HINT}")


def run(args, _settings=None):
    from tovrek_columns.web import server

    try:
        return server.serve(args.host, args.port, open_browser=args.open)
    except server.ListenFailed as error:
        raise RunFailed(str(error)) from None
