"""Runs the page's application under uvicorn on a socket bound here first, so that
the address (and a free port, when none is asked for) is known and printed
before the server starts."""

from __future__ import annotations

import ipaddress
import signal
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


def authority(host, port):
    """host:port as a Host header gives it."""
    return _authority(host, port)


def allowed_hosts(host, port) -> set[str]:
    """The Host headers a browser sends for this server: its loopback names, the
    address it was bound to and, when bound to every address, this machine's name
    (the address a connection reached is trusted besides, by the page's guard)."""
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


class _Stopped(Exception):
    """A stop signal other than Ctrl-C, handed on once the server has shut down."""


def _stopped(number, frame):
    raise _Stopped


def serve(
    host=LOOPBACK, port=0, *, open_browser=False, out=None, pool_size=None, allow_hosts=()
) -> int:
    """Serves the page until Ctrl-C (or the terminal closes, or SIGTERM); prints its address
    first, and "stopped" however it stops."""
    import uvicorn

    from tovrek_columns.web.app import build_app

    class Server(uvicorn.Server):
        def handle_exit(self, number, frame):
            # The page's own work ends first, well within the grace the server gives it.
            stop_work()
            super().handle_exit(number, frame)

    out = sys.stdout if out is None else out
    sock = bind(host, port)
    port = sock.getsockname()[1]
    url = f"http://{_authority(host, port)}/"
    print(url, file=out, flush=True)
    if not is_loopback(host):
        print(exposure_warning(host, port), file=sys.stderr, flush=True)
    print("Ctrl-C stops the server", file=out, flush=True)
    hosts = allowed_hosts(host, port) | {_authority(name.strip("[]"), port) for name in allow_hosts}
    application = build_app(hosts, pool_size=pool_size)
    stop_work = application.state.stop_work
    config = uvicorn.Config(
        application,
        log_level="warning",
        lifespan="on",
        timeout_graceful_shutdown=GRACE_SECONDS,
    )
    server = Server(config)
    if open_browser:

        def open_when_up():
            # The page is asked for only once the server answers.
            while not server.started and not server.should_exit:
                threading.Event().wait(0.05)
            if server.started:
                webbrowser.open(url)

        threading.Thread(target=open_when_up, daemon=True).start()
    # uvicorn stops gracefully on SIGINT and SIGTERM, then hands the signal on (SIGTERM to
    # `_stopped`); a closed terminal (SIGHUP) stops it the same way.
    previous = {}
    if threading.current_thread() is threading.main_thread():
        previous[signal.SIGTERM] = signal.signal(signal.SIGTERM, _stopped)
        if hasattr(signal, "SIGHUP"):
            previous[signal.SIGHUP] = signal.signal(signal.SIGHUP, server.handle_exit)
    try:
        server.run(sockets=[sock])
    except (KeyboardInterrupt, _Stopped):
        pass  # uvicorn has shut down and hands the signal on
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        sock.close()
    print("stopped", file=out, flush=True)
    return EXIT_OK
