"use strict";
// The what-if page: every change of a setting asks the server for the exact figures;
// the answer to an older change is dropped (and the server ends its solve).

const $ = (id) => document.getElementById(id);
const client = randomId();
const PLOT_CONFIG = { displaylogo: false, displayModeBar: false, responsive: true };
let defaults = null;

function randomId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// --- numbers as the command writes them -------------------------------------------

function percent(chance) {
  const value = 100 * chance;
  if (value > 0 && value < 0.05) return value.toPrecision(2) + " %";
  if (value > 99.95 && value < 100) return "99.9 %+";
  return value.toFixed(1) + " %";
}

function amount(value) {
  if (value === null || value === undefined) return "?";
  return Number.isInteger(value) ? String(value) : value.toFixed(2).replace(/\.?0+$/, "");
}

function money(value) {
  return value === null || value === undefined ? "?" : value.toFixed(2);
}

function signed(value) {
  const text = money(Math.abs(value));
  return value < 0 ? `-${text}` : `+${text}`;
}

async function post(path, body, signal) {
  const response = await fetch(path, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ client, ...body }), signal,
  });
  let data;
  try { data = await response.json(); } catch (e) { data = { error: `the server answered ${response.status}` }; }
  return [response.status, data];
}

function showError(id, message) {
  const element = $(id);
  element.textContent = message || "";
  element.hidden = !message;
}

// A status line that counts the seconds of a request still under way; `slow` is
// called once, when it starts counting. A line counts for one request at a time:
// a newer request's progress ends the older one's, so a replaced request never
// writes over the newer one's status.
const counting = new Map();

function progress(id, what, slow) {
  if (counting.has(id)) counting.get(id)();
  const started = performance.now();
  let timer = setTimeout(function tick() {
    if (slow) { slow(); slow = null; }
    $(id).textContent = `${what}… ${((performance.now() - started) / 1000).toFixed(1)} s`;
    timer = setTimeout(tick, 100);
  }, 150);
  const stop = () => {
    clearTimeout(timer);
    if (counting.get(id) === stop) counting.delete(id);
  };
  counting.set(id, stop);
  return stop;
}

// --- views -----------------------------------------------------------------------

function showView(name) {
  for (const button of document.querySelectorAll("nav button")) {
    button.classList.toggle("active", button.dataset.view === name);
  }
  for (const view of document.querySelectorAll(".view")) {
    view.hidden = view.id !== `view-${name}`;
  }
  if (location.hash !== `#${name}`) history.replaceState(null, "", `#${name}`);
  if (name === "grid") { syncGridSettings(); requestGrid(); }
  if (name === "table") showTableSettings();
  // A chart drawn while hidden takes its size now.
  for (const chart of document.querySelectorAll(`#view-${name} .chart`)) {
    if (chart.data) Plotly.Plots.resize(chart);
  }
}

// --- what if ---------------------------------------------------------------------

const sliders = [["balance", "balance-range"], ["goal", "goal-range"], ["max-loss", "max-loss-range"]];

// The rule of the figures: the live rule stops at the column maximum (the table's unless one
// is given); the simulated run has none.
function ruleSettings() {
  const rule = document.querySelector("input[name=rule]:checked").value;
  return rule === "live" ? { rule, column_max: $("whatif-column-max").value } : { rule };
}

function whatIfSettings() {
  return {
    base_unit: $("base-unit").value, balance: $("balance").value, goal: $("goal").value,
    max_loss: $("max-loss").value, ...ruleSettings(), max_states: $("max-states").value,
  };
}

// --- downloads: what the page shows, as CSV and JSON ---------------------------------

function csvCell(value) {
  const text = value === null || value === undefined ? "" : String(value);
  return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

function csvText(header, rows) {
  return [header, ...rows].map((row) => row.map(csvCell).join(",")).join("\n") + "\n";
}

function offerDownload(id, text, type) {
  const link = $(id);
  if (link.dataset.url) URL.revokeObjectURL(link.dataset.url);
  link.blob = new Blob([text], { type });
  link.dataset.url = URL.createObjectURL(link.blob);
  link.href = link.dataset.url;
}

function offerFigures(figures) {
  const rows = [];
  const flat = (prefix, values) => {
    for (const [key, value] of Object.entries(values)) {
      if (value !== null && typeof value === "object") continue;
      rows.push([prefix + key, value]);
    }
  };
  flat("", figures);
  flat("risk.", figures.risk);
  if (figures.risk.flat) flat("flat.", figures.risk.flat);
  for (const [balance, chance] of figures.distribution) rows.push([`distribution.${balance}`, chance]);
  offerDownload("download-figures-csv", csvText(["figure", "value"], rows), "text/csv");
  offerDownload("download-figures-json", JSON.stringify(figures, null, 2), "application/json");
}

function offerGrid(points) {
  const names = [...new Set(points.flatMap((p) => Object.keys(p)))]
    .filter((name) => points.every((p) => p[name] === null || typeof p[name] !== "object"));
  offerDownload("download-grid-csv", csvText(names, points.map((p) => names.map((n) => p[n]))),
                "text/csv");
  offerDownload("download-grid-json", JSON.stringify(points, null, 2), "application/json");
}

function fillBaseUnits() {
  const units = defaults.currencies[$("currency").value].base_units;
  const choice = $("base-unit-choice");
  choice.replaceChildren(...units.map((unit) => new Option(amount(unit), String(unit))),
                         new Option("free", "free"));
  matchBaseUnitChoice();
}

function matchBaseUnitChoice() {
  const value = Number($("base-unit").value);
  const choice = $("base-unit-choice");
  const found = Array.from(choice.options).find((o) => o.value !== "free" && Number(o.value) === value);
  choice.value = found ? found.value : "free";
}

function setWhatIf(values) {
  for (const [key, id] of [["base_unit", "base-unit"], ["balance", "balance"], ["goal", "goal"],
                           ["max_loss", "max-loss"]]) {
    if (values[key] !== undefined) $(id).value = String(values[key]);
  }
  for (const [input, range] of sliders) $(range).value = $(input).value;
  matchBaseUnitChoice();
}

let exactController = null;
let exactSequence = 0;

function requestExact() {
  const sequence = ++exactSequence;
  if (exactController) exactController.abort();
  exactController = new AbortController();
  const asked = performance.now();
  document.body.dataset.pending = "1";
  const stop = progress("whatif-status", "solving (the figures below are the previous setting's)", () => {
    $("figures").classList.add("stale");
    $("distribution-chart").classList.add("stale");
  });
  post("/api/exact", whatIfSettings(), exactController.signal).then(([status, data]) => {
    stop();
    if (sequence !== exactSequence || data.superseded) return;
    if (status !== 200 || data.error) {
      showError("whatif-error", data.error);
      $("whatif-status").textContent = "the figures below are of the last setting that had them";
      $("figures").classList.add("stale");
      $("distribution-chart").classList.add("stale");
    } else {
      showError("whatif-error", "");
      renderExact(data, asked);
    }
    delete document.body.dataset.pending;
  }).catch((error) => {
    stop();
    if (error.name === "AbortError" || sequence !== exactSequence) return;
    showError("whatif-error", `the server did not answer (${error.message})`);
    delete document.body.dataset.pending;
  });
}

function renderExact(figures, asked) {
  const risk = figures.risk;
  const cells = {
    "fig-chance": [figures.percentage.toFixed(4) + " %", figures.goal_probability],
    "fig-loss": [money(risk.expected_loss), risk.expected_loss],
    "fig-staked": [money(risk.expected_staked), risk.expected_staked],
    "fig-floor": [percent(risk.below_floor_probability), risk.below_floor_probability],
    "fig-worst": [`${money(risk.worst_final_balance)} (a loss of ${money(risk.worst_loss)})`,
                  risk.worst_final_balance],
    "fig-zero": [percent(risk.below_zero_probability), risk.below_zero_probability],
    "fig-spins": [figures.expected_spins.toFixed(2), figures.expected_spins],
    "fig-limit": [figures.column_max === null
      ? "never (the simulated run has no column maximum)"
      : `${percent(figures.table_limit_probability)} (column maximum ${money(figures.column_max)})`,
                  figures.table_limit_probability],
    "fig-flat": [risk.flat ? risk.flat.line : "no figures", risk.flat ? risk.flat.goal_probability : null],
    "fig-cost": [risk.flat ? `${risk.cost}; flat betting: ${risk.flat.cost}` : risk.cost,
                 risk.expected_loss],
  };
  for (const [id, [text, value]] of Object.entries(cells)) {
    $(id).textContent = text;
    $(id).dataset.value = JSON.stringify(value);
  }
  $("figures").classList.remove("stale");
  $("distribution-chart").classList.remove("stale");
  $("verdict").textContent = `In short: ${risk.summary}.`;
  $("whatif-note").textContent = `These figures follow ${risk.follows}; ${risk.live_rule}.`;
  drawDistribution(figures);
  offerFigures(figures);
  const took = performance.now() - asked;
  document.body.dataset.updateMs = took.toFixed(1);
  $("whatif-status").textContent = `updated in ${took.toFixed(0)} ms: ${figures.states} states, ` +
    `${figures.method} solver, ${(figures.seconds * 1000).toFixed(1)} ms to solve`;
}

function drawDistribution(figures) {
  const pairs = figures.distribution;
  const start = figures.initial_balance;
  const floor = figures.risk.loss_floor;
  const target = Math.round((start + figures.goal) * 100) / 100;
  // The final balances at which the column maximum stopped the run.
  const limit = new Set((figures.table_limit_distribution || []).map((p) => p[0]));
  const marks = [[floor, "loss floor", "#b3261e"], [start, "start", "#5d6778"], [target, "goal", "#2e7d32"]];
  Plotly.react("distribution-chart", [{
    type: "bar", x: pairs.map((p) => p[0]), y: pairs.map((p) => 100 * p[1]),
    marker: { color: pairs.map((p) => (p[0] >= target ? "#2e7d32" : limit.has(p[0]) ? "#e08a00"
                                     : p[0] < floor ? "#b3261e" : "#2463b5")) },
    hovertemplate: "final balance %{x}<br>%{y:.4f} %<extra></extra>",
  }], {
    title: { text: "Distribution of the final balance", font: { size: 14 } },
    margin: { l: 55, r: 20, t: 40, b: 45 },
    xaxis: { title: { text: `final balance (${$("currency").value})` } },
    yaxis: { title: { text: "chance (%)" } },
    shapes: marks.map(([x, , color]) => ({ type: "line", x0: x, x1: x, yref: "paper", y0: 0, y1: 1,
                                           line: { color, dash: "dot", width: 1 } })),
    annotations: marks.map(([x, text, color]) => ({ x, y: 1, yref: "paper", text, showarrow: false,
                                                    yanchor: "bottom", font: { color, size: 11 } })),
    bargap: 0.1,
  }, PLOT_CONFIG);
}

function wireWhatIf() {
  for (const [input, range] of sliders) {
    $(range).addEventListener("input", () => { $(input).value = $(range).value; requestExact(); });
    $(input).addEventListener("input", () => { $(range).value = $(input).value; requestExact(); });
  }
  $("base-unit").addEventListener("input", () => { matchBaseUnitChoice(); requestExact(); });
  $("base-unit-choice").addEventListener("change", () => {
    if ($("base-unit-choice").value !== "free") {
      $("base-unit").value = $("base-unit-choice").value;
      requestExact();
    } else {
      $("base-unit").focus();
    }
  });
  $("currency").addEventListener("change", () => { fillBaseUnits(); requestExact(); });
  $("max-states").addEventListener("input", requestExact);
  $("whatif-column-max").addEventListener("input", () => {
    if ($("whatif-column-max").value.trim()) document.querySelector("input[name=rule][value=live]").checked = true;
    requestExact();
  });
  for (const radio of document.querySelectorAll("input[name=rule]")) radio.addEventListener("change", requestExact);
  $("whatif-form").addEventListener("submit", (event) => event.preventDefault());
}

// --- grid ------------------------------------------------------------------------

let gridController = null;
let gridSequence = 0;
let gridTimer = null;
let gridShown = "";

function syncGridSettings() {
  $("grid-base-unit").value = $("base-unit").value;
  $("grid-balance").value = $("balance").value;
}

function gridSettings() {
  return { base_unit: $("grid-base-unit").value, balance: $("grid-balance").value,
           goals: $("grid-goals").value, max_losses: $("grid-max-losses").value, ...ruleSettings() };
}

function requestGrid() {
  const settings = gridSettings();
  const key = JSON.stringify(settings);
  if (key === gridShown) return;
  const sequence = ++gridSequence;
  if (gridController) gridController.abort();
  gridController = new AbortController();
  const stop = progress("grid-status", "solving the grid");
  post("/api/grid", settings, gridController.signal).then(([status, data]) => {
    stop();
    if (sequence !== gridSequence || data.superseded) return;
    if (status !== 200) {
      showError("grid-error", data.error);
      $("grid-status").textContent = "";
      return;
    }
    showError("grid-error", "");
    gridShown = key;
    drawGrid(data, settings);
    offerGrid(data.points);
    $("grid-status").textContent = `${data.points.length} points in ${data.server_ms.toFixed(0)} ms ` +
      `(base unit ${settings.base_unit}, balance ${settings.balance}); hover over a cell for ` +
      `its figures, click or tap it to load it`;
  }).catch((error) => {
    stop();
    if (error.name === "AbortError" || sequence !== gridSequence) return;
    showError("grid-error", `the server did not answer (${error.message})`);
  });
}

function drawGrid(data) {
  const goals = [...new Set(data.points.map((p) => p.goal))];
  const losses = [...new Set(data.points.map((p) => p.max_loss))];
  const at = new Map(data.points.map((p) => [`${p.goal}|${p.max_loss}`, p]));
  const cells = losses.map((m) => goals.map((g) => at.get(`${g}|${m}`)));
  const hover = cells.map((row) => row.map((p) => (p.status !== "ok"
    ? `goal ${amount(p.goal)}, loss limit ${amount(p.max_loss)}<br>${p.status}`
    : `goal ${amount(p.goal)}, loss limit ${amount(p.max_loss)}<br>` +
      `chance ${percent(p.goal_probability)}<br>expected loss ${money(p.expected_loss)}<br>` +
      `below the floor ${percent(p.below_floor_probability)}`)));
  const maps = [
    ["heat-chance", "Chance of reaching the goal (%)", (p) => 100 * p.goal_probability, "Viridis", false],
    ["heat-loss", "Expected loss per session", (p) => p.expected_loss, "YlOrRd", true],
    // White to red: plotly's "Reds" starts grey, which the cells without figures are.
    ["heat-floor", "Chance of ending below the floor (%)", (p) => 100 * p.below_floor_probability,
     [[0, "#fff5f0"], [0.5, "#fb6a4a"], [1, "#99000d"]], false],
  ];
  // The cells without figures, grey, with their reason on hover and in the note below.
  const unsolved = cells.map((row) => row.map((p) => (p.status === "ok" ? null : 0)));
  const reasons = new Map();
  for (const p of data.points) {
    if (p.status !== "ok") reasons.set(p.status, (reasons.get(p.status) || 0) + 1);
  }
  $("grid-note").textContent = reasons.size
    ? "Grey cells have no figures: " +
      Array.from(reasons, ([reason, count]) => `${count} ${reason}`).join(", ") + "."
    : "";
  for (const [id, title, value, colours, reverse] of maps) {
    const z = cells.map((row) => row.map((p) => (p.status === "ok" ? value(p) : null)));
    Plotly.react(id, [{
      type: "heatmap", x: goals, y: losses, z, text: hover, hoverinfo: "text",
      colorscale: colours, reversescale: reverse, xgap: 1, ygap: 1,
      colorbar: { thickness: 12 },
    }, {
      type: "heatmap", x: goals, y: losses, z: unsolved, text: hover, hoverinfo: "text",
      colorscale: [[0, "#9aa1ab"], [1, "#9aa1ab"]], showscale: false, xgap: 1, ygap: 1,
    }], {
      title: { text: title, font: { size: 13 } },
      margin: { l: 55, r: 10, t: 36, b: 45 },
      xaxis: { title: { text: "goal" } }, yaxis: { title: { text: "loss limit" } },
      dragmode: false,  // a tap loads a cell; a drag scrolls the page
    }, PLOT_CONFIG);
    const chart = $(id);
    chart.removeAllListeners && chart.removeAllListeners("plotly_click");
    chart.on("plotly_click", (event) => {
      const point = event.points[0];
      loadPoint({ base_unit: $("grid-base-unit").value, balance: $("grid-balance").value,
                  goal: point.x, max_loss: point.y });
    });
  }
}

function loadPoint(values) {
  setWhatIf(values);
  showView("whatif");
  requestExact();
}

function wireGrid() {
  for (const id of ["grid-base-unit", "grid-balance", "grid-goals", "grid-max-losses"]) {
    $(id).addEventListener("input", () => { clearTimeout(gridTimer); gridTimer = setTimeout(requestGrid, 250); });
  }
  $("grid-form").addEventListener("submit", (event) => { event.preventDefault(); requestGrid(); });
}

// --- table -----------------------------------------------------------------------

let stream = null;

function tableSettings() {
  const settings = whatIfSettings();
  return { base_unit: settings.base_unit, balance: settings.balance, goal: settings.goal,
           max_loss: settings.max_loss, currency: $("currency").value,
           column_max: $("column-max").value, seed: $("seed").value };
}

function showTableSettings() {
  const s = tableSettings();
  $("table-settings").textContent = `The what-if settings: base unit ${s.base_unit} ${s.currency}, ` +
    `balance ${s.balance}, goal ${s.goal}, loss limit ${s.max_loss}. Sessions play the live ` +
    `strategy on the simulated table, on its virtual clock.`;
}

function playOne() {
  if (stream) stream.close();
  const settings = tableSettings();
  const query = new URLSearchParams({ client, ...settings });
  const start = Number(settings.balance);
  const floor = start - Number(settings.max_loss);
  const target = start + Number(settings.goal);
  showError("table-error", "");
  showTableResult("play");
  $("table-status").textContent = "playing…";
  Plotly.react("play-chart", [
    { type: "scatter", mode: "lines+markers", name: "tracked balance", x: [0], y: [start],
      line: { color: "#2463b5" }, marker: { size: 4 } },
    { type: "scatter", mode: "lines", name: "table balance", x: [0], y: [start],
      line: { color: "#f08c00", dash: "dot" } },
  ], {
    title: { text: "A dry run, as it plays", font: { size: 14 } },
    margin: { l: 55, r: 20, t: 40, b: 45 },
    xaxis: { title: { text: "spin" }, rangemode: "tozero" }, yaxis: { title: { text: "balance" } },
    legend: { orientation: "h", x: 1, xanchor: "right", y: 1.12 },
    shapes: [[floor, "#b3261e"], [target, "#2e7d32"]].map(([y, color]) => ({
      type: "line", xref: "paper", x0: 0, x1: 1, y0: y, y1: y, line: { color, dash: "dash", width: 1 } })),
    annotations: [[floor, "loss floor", "#b3261e"], [target, "goal", "#2e7d32"]].map(([y, text, color]) => ({
      xref: "paper", x: 0, xanchor: "left", y, yanchor: "bottom", text, showarrow: false,
      font: { color, size: 11 } })),
  }, PLOT_CONFIG);
  const current = new EventSource(`/api/play?${query}`);
  stream = current;
  let spins = 0;
  current.addEventListener("spin", (event) => {
    const row = JSON.parse(event.data);
    spins = row.spin;
    Plotly.extendTraces("play-chart", { x: [[row.spin], [row.spin]],
                                         y: [[row.tracked_balance], [row.table_balance]] }, [0, 1]);
    $("table-status").textContent = `playing… spin ${row.spin}, balance ${money(row.tracked_balance)}`;
  });
  current.addEventListener("summary", (event) => {
    current.close();
    const summary = JSON.parse(event.data);
    $("stop-reason").textContent = `Stopped: ${summary.stop_reason.text}.`;
    $("stop-reason").dataset.kind = summary.stop_reason.kind;
    $("table-status").textContent = `${summary.outcome || "no outcome"} after ${summary.spins} spins ` +
      `(${summary.duration || "?"} on the table's clock), seed ${summary.seed}; staked ` +
      `${money(summary.staked)}, paid out ${money(summary.paid_out)}, largest drawdown ` +
      `${money(summary.largest_drawdown)}`;
  });
  current.addEventListener("failed", (event) => {
    current.close();
    const data = JSON.parse(event.data);
    if (!data.superseded) showError("table-error", data.error);
    $("table-status").textContent = spins ? `stopped after ${spins} spins` : "";
  });
  current.onerror = () => {
    if (current.readyState === EventSource.CLOSED || stream !== current) return;
    current.close();
    showError("table-error", "the stream from the server broke off");
  };
}

// The table view shows one result at a time: a dry run's chart and stop reason, or a
// batch's summary and histograms.
function showTableResult(which) {
  const play = which === "play";
  $("stop-reason").textContent = "";
  $("batch-summary").textContent = "";
  $("play-chart").hidden = !play;
  $("batch-chart").hidden = play;
  if (!play && stream) { stream.close(); stream = null; }
}

let batchController = null;

function playBatch() {
  if (batchController) batchController.abort();
  batchController = new AbortController();
  showError("table-error", "");
  showTableResult("batch");
  $("batch-chart").hidden = true;  // until the batch's histograms are drawn
  const stop = progress("table-status", "playing the batch");
  post("/api/batch", { ...tableSettings(), sessions: $("sessions").value }, batchController.signal)
    .then(([status, data]) => {
      stop();
      if (data.superseded) return;
      if (status !== 200) {
        showError("table-error", data.error);
        $("table-status").textContent = "";
        return;
      }
      drawBatch(data);
      $("table-status").textContent = `${data.sessions} sessions in ${(data.server_ms / 1000).toFixed(1)} s, ` +
        `seeds ${data.seeds[0]} to ${data.seeds[1]}`;
    }).catch((error) => {
      stop();
      if (error.name === "AbortError") return;
      showError("table-error", `the server did not answer (${error.message})`);
    });
}

const OUTCOME_COLOURS = { Won: "#2e7d32", Lost: "#b3261e", "Table Limit": "#f08c00", Tied: "#7a828f" };

function drawBatch(data) {
  const shares = Object.entries(data.stop_reasons).map(([k, v]) => `${k} ${percent(v)}`).join(", ");
  // The table's balance: the strategy's own count parts from it when a last chip was refused.
  const f = data.table_balance;
  const start = Number(data.settings.balance);
  $("batch-summary").textContent = `${data.sessions} sessions: ${shares}; table balance median ` +
    `${money(f.median)} (quartiles ${money(f.q1)} to ${money(f.q3)}), on average ` +
    `${money(f.mean)}, a result of ${signed(f.mean - start)} a session; largest drawdown ` +
    `${money(data.largest_drawdown.amount)} (seed ${data.largest_drawdown.seed}); ` +
    `${data.ended_on_refused_chip} ended on a refused chip.`;
  // Histograms, not box plots: the final balances fall in humps (the goal, the floor)
  // with nothing between them, which a box would hide.
  const balances = Object.entries(data.table_balance_counts).sort().map(([outcome, pairs]) => ({
    type: "histogram", histfunc: "sum", name: `${outcome} (${pairs.reduce((n, p) => n + p[1], 0)})`,
    x: pairs.map((p) => p[0]), y: pairs.map((p) => p[1]), nbinsx: 40,
    marker: { color: OUTCOME_COLOURS[outcome] || "#2463b5" },
    hovertemplate: "final balance %{x}<br>%{y} sessions<extra>" + outcome + "</extra>",
  }));
  const spins = {
    type: "histogram", histfunc: "sum", name: "spins", showlegend: false,
    x: data.spin_counts.map((p) => p[0]), y: data.spin_counts.map((p) => p[1]), nbinsx: 40,
    xaxis: "x2", yaxis: "y2", marker: { color: "#5d6778" },
    hovertemplate: "%{x} spins<br>%{y} sessions<extra></extra>",
  };
  const floor = Math.round((start - Number(data.settings.max_loss)) * 100) / 100;
  const target = Math.round((start + Number(data.settings.goal)) * 100) / 100;
  const marks = [[floor, "loss floor", "#b3261e"], [start, "start", "#5d6778"],
                 [target, "goal", "#2e7d32"], [f.mean, "mean", "#1d2430"]];
  Plotly.react("batch-chart", [...balances, spins], {
    title: { text: `Final balances of ${data.sessions} sessions, and their spins`, font: { size: 14 } },
    barmode: "stack", bargap: 0.05,
    grid: { rows: 2, columns: 1, pattern: "independent", roworder: "top to bottom", ygap: 0.35 },
    xaxis: { title: { text: `final balance at the table (${data.settings.currency})` } },
    yaxis: { title: { text: "sessions" } },
    xaxis2: { title: { text: "spins" } }, yaxis2: { title: { text: "sessions" } },
    legend: { orientation: "h", x: 0, y: 1.02, yanchor: "bottom" },
    margin: { l: 55, r: 20, t: 70, b: 45 },
    shapes: marks.map(([x, , color]) => ({ type: "line", x0: x, x1: x, xref: "x", yref: "y domain",
                                           y0: 0, y1: 1, line: { color, dash: "dot", width: 1 } })),
    annotations: marks.map(([x, text, color], i) => ({
      x, xref: "x", y: 1 - 0.14 * i, yref: "y domain", text: `${text} ${money(x)}`,
      showarrow: false, xanchor: "left", bgcolor: "rgba(255,255,255,0.85)",
      font: { color, size: 11 } })),
  }, PLOT_CONFIG);
  $("batch-chart").hidden = false;
  Plotly.Plots.resize("batch-chart");
}

function wireTable() {
  $("play-one").addEventListener("click", playOne);
  $("play-batch").addEventListener("click", playBatch);
  $("table-form").addEventListener("submit", (event) => event.preventDefault());
}

// --- start -----------------------------------------------------------------------

async function start() {
  defaults = await (await fetch("/api/defaults")).json();
  const settings = defaults.settings;
  $("currency").replaceChildren(...Object.keys(defaults.currencies).map((c) => new Option(c, c)));
  $("currency").value = settings.currency;
  $("base-unit").value = String(settings.base_unit);
  fillBaseUnits();
  setWhatIf(settings);
  // Empty: the default budget (about a minute and 1 GB), which has no count of states.
  $("max-states").value = defaults.max_states == null ? "" : String(defaults.max_states);
  $("grid-goals").value = defaults.grid.goals;
  $("grid-max-losses").value = defaults.grid.max_losses;
  $("column-max").value = String(settings.column_max);
  wireWhatIf();
  wireGrid();
  wireTable();
  for (const button of document.querySelectorAll("nav button")) {
    button.addEventListener("click", () => showView(button.dataset.view));
  }
  requestExact();
  const wanted = location.hash.slice(1);
  if (["grid", "table"].includes(wanted)) showView(wanted);
}

start().catch((error) => showError("whatif-error", `the page could not start (${error.message})`));
