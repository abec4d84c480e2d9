"""The page's ASGI application (Starlette).

Routes: the page and its files, `/api/defaults`, `/api/exact`, `/api/grid`,
`/api/play` (an event stream of a dry run's spins), `/api/batch` and
`/api/status`. Every request passes `Guard` first: only the Host names the
server listens by, and no other site's Origin, so that neither a rebound DNS
name nor another site's page can drive it. Each answer is bounded: a body of
at most `MAX_BODY` bytes, the page's own caps on grids and batches, and a
time limit after which the worker is ended.
"""

from __future__ import annotations

import asyncio
import importlib.util
import json
import shutil
import tempfile
import time
from contextlib import asynccontextmanager
from pathlib import Path

from starlette.applications import Starlette
from starlette.datastructures import MutableHeaders
from starlette.middleware import Middleware
from starlette.requests import ClientDisconnect
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from tovrek_columns import money_text, simulated_table
from tovrek_columns import settings as command_settings
from tovrek_columns.settings import SettingsError
from tovrek_columns.web import fields
from tovrek_columns.web.tasks import TaskFailed
from tovrek_columns.web.server import authority
from tovrek_columns.web.workers import Busy, Jobs, Pool, Superseded, read_end

STATIC = Path(__file__).resolve().parent / "static"
MAX_BODY = 16 * 1024
MAX_CLIENT_ID = 64
# Wall seconds one request may keep a worker.
SECONDS = {"exact": 120.0, "grid": 60.0, "play": 60.0, "batch": 60.0}
# A dry run's spins are sent at most this often, so that its chart is seen growing.
SPIN_PACE = 0.03
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cross-Origin-Resource-Policy": "same-origin",
    "Cache-Control": "no-store",
}


def plotly_script() -> Path:
    """plotly.js as plotly's wheel ships it, served from the installed package."""
    spec = importlib.util.find_spec("plotly")
    if spec is None or not spec.submodule_search_locations:
        raise FileNotFoundError("plotly is not installed")
    return Path(list(spec.submodule_search_locations)[0]) / "package_data" / "plotly.min.js"


class Guard:
    """Refuses a request whose Host is not one the server listens by, or that another
    site sent (its Origin, or the browser's Sec-Fetch-Site, says so)."""

    def __init__(self, app, hosts):
        self.app = app
        self.hosts = {host.lower() for host in hosts}
        self.origins = {f"http://{host}" for host in self.hosts}

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            headers = {
                k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]
            }
            refusal = self.refusal(headers, scope.get("server"))
            if refusal is not None:
                response = Response(refusal + "\n", status_code=403, media_type="text/plain")
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)

    def refusal(self, headers, reached=None):
        host = headers.get("host", "").lower()
        # The address the connection reached is this machine's own (bound to every address,
        # any of its interfaces'): a name that merely resolves here is not.
        own = reached is not None and host == authority(*reached).lower()
        if host not in self.hosts and not own:
            return f"refused: the Host {host or '(none)'} is not this server's"
        origin = headers.get("origin")
        if origin is not None and origin.lower() not in self.origins:
            return f"refused: a request from {origin} is not this page's"
        site = headers.get("sec-fetch-site")
        if site is not None and site not in ("same-origin", "none"):
            return f"refused: a {site} request is not this page's"
        return None


class SecurityHeaders:
    """Gives every response the security headers: the page's own, the errors' and the
    refusals' alike."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def sending(message):
            if message["type"] == "http.response.start":
                headers = MutableHeaders(scope=message)
                for name, value in SECURITY_HEADERS.items():
                    headers.setdefault(name, value)
            await send(message)

        await self.app(scope, receive, sending)


def _error(status, message, **extra):
    return JSONResponse({"error": message, **extra}, status_code=status)


async def _body(request):
    if request.headers.get("content-type", "").split(";")[0].strip() != "application/json":
        raise SettingsError("the settings must be sent as application/json")
    data = b""
    async for chunk in request.stream():
        data += chunk
        if len(data) > MAX_BODY:
            raise SettingsError(f"the request is larger than {MAX_BODY} bytes")
    try:
        body = json.loads(data or b"{}")
    except (ValueError, RecursionError):  # nesting deep enough to exhaust the parser's stack
        raise SettingsError("the settings are not JSON") from None
    if not isinstance(body, dict):
        raise SettingsError("the settings must be a JSON object")
    return body


def _slot(body, kind):
    client = body.get("client")
    if not isinstance(client, str) or not 0 < len(client) <= MAX_CLIENT_ID:
        raise SettingsError("the request names no tab (client)")
    return client, kind


def _as_range(values) -> str:
    """A grid axis as the sweep's option writes it: start:stop:step when evenly spaced."""
    text = money_text.amount_as_option
    steps = {round(b - a, 9) for a, b in zip(values, values[1:])}
    if len(values) > 2 and len(steps) == 1:
        return f"{text(values[0])}:{text(values[-1])}:{text(steps.pop())}"
    return ",".join(map(text, values))


def _defaults():
    """What the page starts from: the commands' own defaults."""
    estimate, sweep = command_settings.ExactSettings(), command_settings.GridSettings()
    play = command_settings.SessionSettings()
    currencies = {
        name: {"base_units": list(setup.base_units), "chips": list(setup.chips)}
        for name, setup in simulated_table.DEFAULT_CURRENCIES.items()
    }
    return {
        "settings": {
            "base_unit": estimate.base_unit,
            "balance": estimate.balance,
            "goal": estimate.goal,
            "max_loss": estimate.max_loss,
            "rule": estimate.rule,
            "currency": play.currency,
            "column_max": play.column_max,
        },
        "currencies": currencies,
        "max_states": estimate.max_states,
        "max_states_limit": command_settings.MAX_STATES,
        "grid": {
            "goals": _as_range(sweep.goals),
            "max_losses": _as_range(sweep.max_losses),
            "max_points": fields.MAX_GRID_POINTS,
        },
        "max_sessions": fields.MAX_BATCH_SESSIONS,
        "seconds": SECONDS,
    }


# --- the routes -----------------------------------------------------------------------
# Each reads what the server shares from `request.app.state`: the worker pool (`pool`), the
# tabs' jobs on it (`jobs`) and the scratch folder of dry runs (`scratch`).

FILES = {"app.js": "text/javascript", "app.css": "text/css", "favicon.svg": "image/svg+xml"}


async def index(request):
    return Response((STATIC / "index.html").read_bytes(), media_type="text/html; charset=utf-8")


async def static(request):
    name = request.path_params["name"]
    if name == "plotly.min.js":
        return Response(plotly_script().read_bytes(), media_type="text/javascript")
    if name not in FILES:
        return Response("not found\n", status_code=404, media_type="text/plain")
    return Response((STATIC / name).read_bytes(), media_type=FILES[name])


async def favicon(request):
    # What a browser asks for by itself, whatever the page names.
    return Response((STATIC / "favicon.svg").read_bytes(), media_type=FILES["favicon.svg"])


async def defaults(request):
    return JSONResponse(_defaults())


async def status(request):
    return JSONResponse(request.app.state.pool.status())


async def _answer(request, kind, settings_of):
    """The answer of a request of `kind` whose settings `settings_of(body)` builds; a refusal
    raises, for the exception handlers."""
    started = time.perf_counter()
    body = await _body(request)
    slot = _slot(body, kind)
    settings = settings_of(body)
    result = await request.app.state.jobs.run(
        slot, kind, settings, seconds=SECONDS[kind], gone=request.is_disconnected
    )
    # Settings beyond the state budget have no figures: the status says so too.
    status = 422 if "error" in result else 200
    result = dict(result, server_ms=1000 * (time.perf_counter() - started))
    return JSONResponse(result, status_code=status)


async def exact(request):
    return await _answer(request, "exact", fields.exact)


async def grid(request):
    return await _answer(request, "grid", fields.grid)


async def batch(request):
    scratch = request.app.state.scratch
    return await _answer(request, "batch", lambda body: fields.play(body, scratch, batch=True))


async def play(request):
    return StreamingResponse(
        _play_events(request.app.state, dict(request.query_params)),
        media_type="text/event-stream",
        headers={"X-Accel-Buffering": "no"},
    )


def _event(name, value):
    return f"event: {name}\ndata: {json.dumps(value, allow_nan=False)}\n\n"


async def _play_events(state, body):
    try:
        slot = _slot(body, "play")
        session = fields.play(body, state.scratch)
    except SettingsError as error:
        yield _event("failed", {"error": str(error)})
        return
    spins = asyncio.Queue()
    job = asyncio.ensure_future(
        state.jobs.run(
            slot,
            "play",
            session,
            seconds=SECONDS["play"],
            on_event=lambda value: spins.put_nowait(value["row"]),
        )
    )
    try:
        yield _event("started", {})
        while True:
            waiting = asyncio.ensure_future(spins.get())
            await asyncio.wait({waiting, job}, return_when=asyncio.FIRST_COMPLETED)
            if not waiting.done():
                waiting.cancel()
                break
            yield _event("spin", waiting.result())
            await asyncio.sleep(SPIN_PACE)
        # The spins still queued, unless the run failed (the server may be stopping).
        while not spins.empty() and job.exception() is None:
            yield _event("spin", spins.get_nowait())
            await asyncio.sleep(SPIN_PACE)
        try:
            yield _event("summary", job.result())
        except TaskFailed as error:
            yield _event("failed", {"error": str(error)})
        except Superseded:
            yield _event("failed", {"error": "superseded by a newer run", "superseded": True})
        except Busy as error:
            yield _event("failed", {"error": str(error)})
    finally:
        job.add_done_callback(read_end)
        if not job.done():
            job.cancel()


ROUTES = [
    Route("/", index),
    Route("/static/{name}", static),
    Route("/favicon.ico", favicon),
    Route("/api/defaults", defaults),
    Route("/api/status", status),
    Route("/api/exact", exact, methods=["POST"]),
    Route("/api/grid", grid, methods=["POST"]),
    Route("/api/batch", batch, methods=["POST"]),
    Route("/api/play", play),
]


async def _refused(request, error):
    """The answer to a request refused: a status code for each reason."""
    if isinstance(error, Superseded):
        return _error(409, "superseded by a newer setting", superseded=True)
    return _error(REFUSALS[type(error)], str(error))


async def _gone(request, error):
    """The page went away mid-request: nobody to answer, nothing to report."""
    return Response(status_code=400)


REFUSALS = {SettingsError: 400, TaskFailed: 422, Busy: 503}
EXCEPTION_HANDLERS = {
    **{kind: _refused for kind in (*REFUSALS, Superseded)},
    ClientDisconnect: _gone,
}


def build_app(hosts, *, pool_size=None):
    """The application, answering only to `hosts` ("name:port" as a browser sends them)."""

    @asynccontextmanager
    async def lifespan(app):
        app.state.scratch = Path(tempfile.mkdtemp(prefix="tovrek-columns-serve-"))
        app.state.pool = Pool() if pool_size is None else Pool(pool_size)
        app.state.jobs = Jobs(app.state.pool)
        try:
            yield
        finally:
            await asyncio.to_thread(app.state.pool.close)
            shutil.rmtree(app.state.scratch, ignore_errors=True)

    app = Starlette(
        routes=ROUTES,
        middleware=[Middleware(SecurityHeaders), Middleware(Guard, hosts=hosts)],
        exception_handlers=EXCEPTION_HANDLERS,
        lifespan=lifespan,
    )

    def stop_work():
        """The server is stopping: every solve and run ends now, its page told so."""
        pool = getattr(app.state, "pool", None)
        if pool is not None:
            pool.stop()

    app.state.stop_work = stop_work
    return app
