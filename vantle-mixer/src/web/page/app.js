// The operator's page: builds the strips once from /api/state, then follows the event
// stream. Edits go to /api/control as control requests; what the mixer then holds comes
// back in the next "state" event (or the edit's answer).
"use strict";

const BUSES = ["main", "monitor", "cue"];
const MASTERS = ["main", "monitor", "cue", "main_relay", "monitor_relay", "cue_relay"];
const FLOOR_DB = -60, TOP_DB = 6;
const HOLD_MS = 1500, FALL_DB_PER_S = 20;

const page = { writable: false, channels: [], meters: new Map(), edits: new Map(), counts: { meters: 0, state: 0, loudness: 0, sessions: 0 } };
window.vantlePage = page;  // for whoever inspects the page (and its tests)

const $ = (id) => document.getElementById(id);
function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") node.className = v; else if (k === "text") node.textContent = v; else node.setAttribute(k, v);
  }
  for (const child of children) node.append(child);
  return node;
}

function gainToDb(gain) { return gain > 0 ? 20 * Math.log10(gain) : -Infinity; }
function dbToGain(db) { return db <= FLOOR_DB ? 0 : Math.pow(10, db / 20); }
function formatDb(db) { return db === null || db === undefined || !isFinite(db) ? "-inf" : db.toFixed(1); }
function formatNumber(x, digits) { return x === null || x === undefined ? "–" : Number(x).toFixed(digits); }

let noticeTimer = 0;
function notice(text, refusal) {
  const node = $("notice");
  node.textContent = text;
  node.className = refusal ? "notice refusal" : "notice";
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { node.textContent = ""; }, 5000);
}

// ---- meters --------------------------------------------------------------------

// One bar: level, peak hold and a clip light that stays lit until clicked.
function makeMeter(key) {
  const fill = el("div", { class: "cover" }), hold = el("div", { class: "hold" }), clip = el("div", { class: "clip", title: "clip: click to clear" });
  const node = el("div", { class: "meter", "data-meter": key }, fill, hold, clip);
  const meter = { node, fill, hold, clip, holdDb: -Infinity, holdAt: 0, shownDb: null };
  clip.addEventListener("click", () => clip.classList.remove("lit"));
  page.meters.set(key, meter);
  return meter;
}

function heightOf(db) {
  if (db === null || !isFinite(db)) return 0;
  return Math.max(0, Math.min(1, (db - FLOOR_DB) / -FLOOR_DB)) * 100;
}

function showMeter(meter, db, now) {
  meter.fill.style.height = (100 - heightOf(db)) + "%";
  const level = db === null ? -Infinity : db;
  if (level >= meter.holdDb) { meter.holdDb = level; meter.holdAt = now; }
  else if (now - meter.holdAt > HOLD_MS) meter.holdDb = Math.max(level, meter.holdDb - FALL_DB_PER_S * 0.08);
  meter.hold.style.bottom = heightOf(meter.holdDb) + "%";
  if (db !== null && db >= 0) meter.clip.classList.add("lit");
  meter.shownDb = db;
}

// A stereo pair with its label and dB readout (the louder side).
function makePair(key, label) {
  const left = makeMeter(key + ":l"), right = makeMeter(key + ":r");
  const readout = el("div", { class: "db", id: "db-" + key, text: "-inf" });
  const group = el("div", { class: "meter-group" }, el("div", { class: "pair" }, left.node, right.node), readout, el("div", { class: "label", text: label }));
  return { group, left, right, readout };
}

const pairs = new Map();
function showPair(key, values, now) {
  const pair = pairs.get(key);
  if (!pair) return;
  const [l, r] = Array.isArray(values) ? values : [values, values];
  showMeter(pair.left, l, now);
  showMeter(pair.right, r, now);
  const louder = l === null ? r : r === null ? l : Math.max(l, r);
  pair.readout.textContent = formatDb(louder);
  pair.readout.dataset.db = louder === null ? "" : String(louder);
}

// ---- controls ------------------------------------------------------------------

function post(change) {
  if (!page.writable) return;
  fetch("/api/control", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(change) })
    .then(async (res) => {
      const body = await res.json().catch(() => ({}));
      if (!res.ok) { notice("refused: " + (body.error || res.status), true); return; }
      if (body.scene) applyScene(body.scene);
    })
    .catch((e) => notice("not sent: " + e, true));
}

// Sends at most every 50 ms while a control moves, and always its last position.
function throttled(key, make) {
  let timer = 0, pending = null;
  return () => {
    pending = make();
    page.edits.set(key, performance.now());
    if (timer) return;
    post(pending);
    pending = null;
    timer = setTimeout(function flush() {
      timer = 0;
      if (pending) { post(pending); pending = null; timer = setTimeout(flush, 50); }
    }, 50);
  };
}

// A control the operator is moving is not moved back by the stream under their hand.
function busy(key) { const t = page.edits.get(key); return t !== undefined && performance.now() - t < 1000; }

function gainControl(key, label, change) {
  const input = el("input", { type: "range", min: FLOOR_DB, max: TOP_DB, step: "0.1", value: 0, id: key });
  const value = el("span", { class: "value", id: key + "-value", text: "0.0" });
  const send = throttled(key, () => change(dbToGain(Number(input.value))));
  input.addEventListener("input", () => { value.textContent = input.value <= FLOOR_DB ? "-inf" : Number(input.value).toFixed(1); send(); });
  const row = el("div", { class: "control" }, el("span", { text: label }), input, value);
  return { row, input, value, set(gain) {
    if (busy(key)) return;
    const db = Math.max(FLOOR_DB, Math.min(TOP_DB, gainToDb(gain)));
    input.value = db;
    value.textContent = gain <= 0 ? "-inf" : gainToDb(gain).toFixed(1);
  } };
}

function muteButton(key, change) {
  const button = el("button", { class: "mute", id: key, type: "button", text: "M" });
  button.addEventListener("click", () => { page.edits.set(key, performance.now()); const on = !button.classList.contains("on"); button.classList.toggle("on", on); post(change(on)); });
  return { button, set(muted) { if (!busy(key)) button.classList.toggle("on", muted >= 0.5); } };
}

const controls = new Map();

function buildChannel(channel, index) {
  const strip = el("div", { class: "strip", id: "strip-" + index });
  strip.append(el("h3", { text: channel.label, title: channel.id }));
  const meters = el("div", { class: "meters" });
  const input = makePair("input-" + index, "in");
  pairs.set("input-" + index, input);
  meters.append(input.group);
  for (const bus of BUSES) {
    const pair = makePair(bus + "-" + index, bus.slice(0, 3));
    pairs.set(bus + "-" + index, pair);
    meters.append(pair.group);
  }
  strip.append(meters);
  for (const bus of BUSES) {
    const fader = gainControl("fader-" + index + "-" + bus, bus, (gain) => ({ op: "set_fader", channel: channel.id, bus, gain }));
    const mute = muteButton("mute-" + index + "-" + bus, (muted) => ({ op: "set_mute", channel: channel.id, bus, muted }));
    fader.row.append(mute.button);
    controls.set("fader-" + index + "-" + bus, fader);
    controls.set("mute-" + index + "-" + bus, mute);
    strip.append(fader.row);
  }
  const pan = el("input", { type: "range", min: -1, max: 1, step: "0.01", value: 0, id: "pan-" + index });
  const panValue = el("span", { class: "value", text: "C" });
  const sendPan = throttled("pan-" + index, () => ({ op: "set_pan", channel: channel.id, pan: Number(pan.value) }));
  const showPan = (v) => { panValue.textContent = Math.abs(v) < 0.005 ? "C" : (v < 0 ? "L" : "R") + Math.round(Math.abs(v) * 100); };
  pan.addEventListener("input", () => { showPan(Number(pan.value)); sendPan(); });
  controls.set("pan-" + index, { set(v) { if (!busy("pan-" + index)) { pan.value = v; showPan(v); } } });
  strip.append(el("div", { class: "control" }, el("span", { text: "pan" }), pan, panValue));
  return strip;
}

function buildBuses() {
  const strips = $("bus-strips");
  for (const bus of BUSES) {
    const strip = el("div", { class: "strip", id: "bus-" + bus });
    strip.append(el("h3", { text: bus }));
    const pair = makePair("bus-" + bus, "out");
    pairs.set("bus-" + bus, pair);
    strip.append(el("div", { class: "meters" }, pair.group));
    for (const name of [bus, bus + "_relay"]) {
      const control = gainControl("master-" + name, name === bus ? "master" : "relay", (gain) => ({ op: "set_master", bus: name, gain }));
      controls.set("master-" + name, control);
      strip.append(control.row);
    }
    strips.append(strip);
  }
}

function applyScene(scene) {
  if (!scene || !Array.isArray(scene.channels)) return;
  page.scene = scene;
  scene.channels.forEach((faders, index) => {
    for (const bus of BUSES) {
      const fader = controls.get("fader-" + index + "-" + bus);
      if (fader) fader.set(faders[bus]);
      const mute = controls.get("mute-" + index + "-" + bus);
      if (mute) mute.set(faders[bus + "_muted"]);
    }
    const pan = controls.get("pan-" + index);
    if (pan) pan.set(faders.pan);
  });
  for (const name of MASTERS) {
    const control = controls.get("master-" + name);
    if (control && scene[name + "_gain"] !== undefined) control.set(scene[name + "_gain"]);
  }
}

function setWritable(writable, tokenRequired) {
  page.writable = writable;
  $("mode").textContent = writable ? "read-write" : "read-only";
  for (const node of document.querySelectorAll("input, button.mute")) node.disabled = !writable;
  $("logout").hidden = !tokenRequired;
}

// ---- panels --------------------------------------------------------------------

function showMeters(data) {
  const now = performance.now();
  const lists = data.channels || {};
  (lists.input || []).forEach((v, i) => showPair("input-" + i, v, now));
  for (const bus of BUSES) {
    (lists[bus] || []).forEach((v, i) => showPair(bus + "-" + i, v, now));
    if (data.buses) showPair("bus-" + bus, data.buses[bus], now);
  }
  if (data.jack) showJack(data.jack);
}

function showJack(j) {
  $("jack-rate").textContent = j.sample_rate + " Hz";
  $("jack-buffer").textContent = j.buffer_size + " frames (" + formatNumber(j.period_us / 1000, 2) + " ms)";
  $("jack-xruns").textContent = j.xrun_count;
  $("jack-cpu").textContent = formatNumber(j.cpu_load_percent, 1) + " %";
  $("jack-process").textContent = j.last_us + " µs (avg " + formatNumber(j.ewma_us, 0) + " µs)";
  $("jack-headroom").textContent = formatNumber(j.headroom_us, 0) + " µs";
}

const loudnessViews = new Map();
function showLoudness(data) {
  const available = data && data.available && data.figures && data.figures.buses;
  $("loudness-none").hidden = !!available;
  $("loudness-buses").hidden = !available;
  if (!available) return;
  for (const bus of BUSES) {
    let view = loudnessViews.get(bus);
    if (!view) {
      const figures = el("div", { class: "loud-figures" });
      const cells = {};
      for (const [key, label] of [["momentary_lufs", "M LUFS"], ["short_term_lufs", "S LUFS"], ["integrated_lufs", "I LUFS"], ["range_lu", "LRA LU"], ["true_peak_dbtp", "TP dBTP"]]) {
        const value = el("b", { id: "loud-" + bus + "-" + key, text: "–" });
        figures.append(el("div", {}, el("span", { text: label }), value));
        cells[key] = value;
      }
      const canvas = el("canvas", { class: "history", width: 300, height: 60, id: "loud-history-" + bus });
      const reset = el("button", { class: "mute", type: "button", text: "reset", title: "start a new programme" });
      reset.addEventListener("click", () => post({ op: "reset_loudness", bus }));
      $("loudness-buses").append(el("div", { class: "loud-bus" }, el("div", {}, el("b", { text: bus }), el("br"), reset), figures, canvas));
      view = { cells, canvas, reset };
      loudnessViews.set(bus, view);
      reset.disabled = !page.writable;
    }
    const figures = data.figures.buses[bus] || {};
    for (const [key, cell] of Object.entries(view.cells)) cell.textContent = formatNumber(figures[key], 1);
    drawHistory(view.canvas, (data.history && data.history[bus]) || [], data.target_lufs);
  }
}

function drawHistory(canvas, points, target) {
  const g = canvas.getContext("2d"), w = canvas.width, h = canvas.height;
  const top = -10, bottom = -50, y = (v) => (top - Math.max(bottom, Math.min(top, v))) / (top - bottom) * h;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#e0c040"; g.setLineDash([4, 3]);
  g.beginPath(); g.moveTo(0, y(target)); g.lineTo(w, y(target)); g.stroke();
  g.setLineDash([]); g.strokeStyle = "#4a90d9"; g.beginPath();
  let drawing = false;
  const step = w / 300, start = w - points.length * step;
  points.forEach((v, i) => {
    if (v === null) { drawing = false; return; }
    const x = start + i * step;
    if (drawing) g.lineTo(x, y(v)); else g.moveTo(x, y(v));
    drawing = true;
  });
  g.stroke();
}

function showSessions(data) {
  const rows = $("session-rows");
  const counters = new Map();
  for (const r of data.relay_sessions || []) counters.set(r.name + "|" + r.peer, r);
  for (const b of data.broadcasters || []) counters.set(b.name + "|" + b.peer, b);
  const sessions = data.sessions || [];
  rows.replaceChildren();
  if (sessions.length === 0) { rows.append(el("tr", {}, el("td", { colspan: 7, class: "muted", text: "none" }))); return; }
  for (const s of sessions) {
    const c = counters.get(s.name + "|" + s.peer) || {};
    rows.append(el("tr", { "data-session": s.name },
      el("td", { text: s.kind }), el("td", { text: s.name }), el("td", { text: s.peer }), el("td", { text: s.bus }),
      el("td", { text: formatNumber(s.seconds_since_ping, 1) }),
      el("td", { text: c.total_pkts === undefined ? "–" : c.total_pkts }), el("td", { text: c.total_bytes === undefined ? "–" : c.total_bytes })));
  }
}

// ---- start ---------------------------------------------------------------------

function listen() {
  const events = new EventSource("/api/events");
  const link = $("link");
  events.onopen = () => {
    link.textContent = "live";
    link.className = "badge on";
    if (page.connected) recheck();
    page.connected = true;
  };
  events.onerror = () => { link.textContent = "reconnecting…"; link.className = "badge off"; };
  const on = (kind, show) => events.addEventListener(kind, (e) => { page.counts[kind]++; show(JSON.parse(e.data)); });
  on("meters", showMeters);
  on("state", applyScene);
  on("loudness", showLoudness);
  on("sessions", showSessions);
}

// After a reconnection (a reload of the mixer's configuration, a restart): the strips
// are built anew when the channels changed.
async function recheck() {
  const res = await fetch("/api/state");
  if (res.status === 401) { location.href = "/login"; return; }
  const state = await res.json();
  if (JSON.stringify(state.channels) !== JSON.stringify(page.channels)) { location.reload(); return; }
  setWritable(state.writable, state.token_required);
}

async function start() {
  const res = await fetch("/api/state");
  if (res.status === 401) { location.href = "/login"; return; }
  const state = await res.json();
  page.channels = state.channels;
  const strips = $("channel-strips");
  state.channels.forEach((channel, i) => strips.append(buildChannel(channel, i)));
  if (state.channels.length === 0) strips.append(el("p", { class: "muted", text: "no channels configured" }));
  buildBuses();
  setWritable(state.writable, state.token_required);
  applyScene(state.scene);
  showMeters(Object.assign({ jack: state.jack }, state.meters));
  showSessions(state.sessions || {});
  page.ready = true;
  listen();
}

start().catch((e) => notice("could not load the mixer's state: " + e, true));
