"""Runs the page's application under uvicorn on a socket bound here first, so that
the address (and a free port, when none is asked for) is known and printed
before the server starts."""

from __future__ import annotations

import ipaddress
import socket
import sys
import threading
import webbrowser

from tovrek_columns.errors import EXIT_OK

LOOPBACK = "127.0.0.1"
GRACE_SECONDS = 2  # Ctrl-C: how long open streams get to finish


class ListenFailed(Exception):
    """The address cannot be listened on; the message is one line."""


def is_loopback(host) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _authority(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def allowed_hosts(host, port) -> set[str]:
    """The Host headers a browser sends for this server: its loopback names, the
    address it was bound to and, when bound to every address, this machine's name."""
    names = {"127.0.0.1", "localhost", "::1", host}
    try:
        unspecified = ipaddress.ip_address(host).is_unspecified
    except ValueError:
        unspecified = False
    if unspecified:
        name = socket.gethostname()
        names.update({name, f"{name}.local"})
        try:
            names.update(info[4][0] for info in socket.getaddrinfo(name, None))
        except OSError:
            pass
    return {_authority(name, port) for name in names}


def bind(host, port) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if sys.platform != "win32":  # on Windows the option lets another socket take the port
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(64)
    except OSError as error:
        sock.close()
        raise ListenFailed(
            f"cannot listen on {_authority(host, port)}: {error.strerror or error}"
        ) from None
    return sock


def exposure_warning(host, port) -> str:
    return (
        f"warning: --host {host} serves the page to every machine that can reach "
        f"{_authority(host, port)}: anyone there can run solves and dry runs on this "
        f"computer, with no sign-in and no encryption"
    )


def serve(host=LOOPBACK, port=0, *, open_browser=False, out=None, pool_size=None) -> int:
    """Serves the page until Ctrl-C; prints its address first."""
    import uvicorn

    from tovrek_columns.web.app import build_app

    out = sys.stdout if out is None else out
    sock = bind(host, port)
    port = sock.getsockname()[1]
    url = f"http://{_authority(host, port)}/"
    print(url, file=out, flush=True)
    if not is_loopback(host):
        print(exposure_warning(host, port), file=sys.stderr, flush=True)
    print("Ctrl-C stops the server", file=out, flush=True)
    config = uvicorn.Config(
        build_app(allowed_hosts(host, port), pool_size=pool_size),
        log_level="warning",
        lifespan="on",
        timeout_graceful_shutdown=GRACE_SECONDS,
    )
    server = uvicorn.Server(config)
    if open_browser:

        def open_when_up():
            # The page is asked for only once the server answers.
            while not server.started and not server.should_exit:
                threading.Event().wait(0.05)
            if server.started:
                webbrowser.open(url)

        threading.Thread(target=open_when_up, daemon=True).start()
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        pass  # uvicorn has shut down and hands the signal on
    finally:
        sock.close()
    print("stopped", file=out, flush=True)
    return EXIT_OK
