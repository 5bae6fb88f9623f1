// zqgev view: each camera's latest frame, its counts and plots of the last
// minutes, from the JSON API of the program that serves this page.
"use strict";

const cards = [];
let keepSeconds = 300;
let lastTime = -1;

function el(tag, text) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  return e;
}

function rows(table, pairs) {
  table.replaceChildren();
  for (const [k, v] of pairs) {
    const tr = el("tr");
    tr.append(el("td", k), el("td", v));
    table.append(tr);
  }
}

async function json(url, options) {
  const r = await fetch(url, options);
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.error || r.status + " " + r.statusText);
  return body;
}

function info(c) {
  const geometry = c.width ? c.width + " x " + c.height : "from the leaders";
  const pairs = [["camera", c.camera + (c.address ? " (" + c.address + ")" : "")],
                 ["received by", c.receiver],
                 ["geometry", geometry], ["pixel format", c.pixel_format || "from the leaders"],
                 ["payload size", c.payload_size ? c.payload_size + " bytes" : "from the geometry"],
                 ["packet size", c.packet_size + " bytes"]];
  if (c.fps !== null) pairs.push(["frame rate", c.fps + " fps"]);
  if (c.exposure_us !== null) pairs.push(["exposure", c.exposure_us + " \u00b5s"]);
  if (c.gain !== null) pairs.push(["gain", String(c.gain)]);
  return pairs;
}

// One picture at a time per camera: the next is asked for when the last
// has come, so a slow link or browser takes fewer, never a queue of them.
async function pictures(card) {
  const img = card.img;
  for (;;) {
    const width = Math.max(64, Math.round(img.clientWidth * (window.devicePixelRatio || 1)));
    try {
      const r = await fetch("/api/frame/" + card.index + ".jpg?width=" + width);
      if (!r.ok) {
        const body = await r.json().catch(() => ({}));
        card.note.textContent = body.error || r.statusText;
        await new Promise((ok) => setTimeout(ok, 1000));
        continue;
      }
      const url = URL.createObjectURL(await r.blob());
      await new Promise((ok) => { img.onload = img.onerror = ok; img.src = url; });
      if (card.url) URL.revokeObjectURL(card.url);
      card.url = url;
      img.dataset.blockId = r.headers.get("X-Block-Id");
      card.note.textContent = "block " + r.headers.get("X-Block-Id") + ", " +
        r.headers.get("X-Frame-Width") + " x " + r.headers.get("X-Frame-Height") + " " +
        r.headers.get("X-Pixel-Format") + " shown at " + img.naturalWidth + " x " + img.naturalHeight;
    } catch (e) {
      card.note.textContent = "no connection to the view";
      await new Promise((ok) => setTimeout(ok, 1000));
    }
  }
}

const colours = ["#1565c0", "#c62828"];

function plot(canvas, t, series, now) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.width = Math.round(canvas.clientWidth * dpr);
  const h = canvas.height = Math.round(canvas.clientHeight * dpr);
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, w, h);
  let max = 0;
  for (const s of series) for (const v of s) max = Math.max(max, v);
  const top = max > 0 ? max * 1.1 : 1;
  // The plots span what they have, up to the time kept, so that a new
  // view shows its first seconds across the whole width.
  const span = Math.min(keepSeconds, Math.max(10, t.length ? now - t[0] : 0));
  const x = (tt) => w - (now - tt) / span * w;
  const y = (v) => h - 2 - v / top * (h - 14 * dpr);
  series.forEach((s, i) => {
    g.strokeStyle = colours[i];
    g.lineWidth = 1.5 * dpr;
    g.beginPath();
    s.forEach((v, j) => (j ? g.lineTo(x(t[j]), y(v)) : g.moveTo(x(t[j]), y(v))));
    g.stroke();
  });
  g.fillStyle = "#555";
  g.font = 11 * dpr + "px sans-serif";
  g.fillText("max " + (max >= 100 ? Math.round(max) : +max.toPrecision(3)), 4 * dpr, 11 * dpr);
  const label = "last " + (span >= 120 ? Math.round(span / 60) + " min" : Math.round(span) + " s");
  g.fillText(label, w - g.measureText(label).width - 4 * dpr, 11 * dpr);
  canvas.dataset.samples = t.length;
  canvas.dataset.last = series.map((s) => s.length ? s[s.length - 1] : "").join(",");
}

function counts(c) {
  return [["frames delivered", c.delivered], ["complete", c.complete],
          ["incomplete", c.incomplete], ["invalid", c.invalid], ["lost blocks", c.lost_blocks],
          ["packets requested", c.requested_packets], ["packets resent", c.resent_packets],
          ["data", (c.bytes / 1e6).toFixed(1) + " MB"], ["losses", c.losses]];
}

async function stats() {
  const s = await json("/api/stats?since=" + lastTime);
  lastTime = s.time;
  keepSeconds = s.keep;
  for (const cs of s.cameras) {
    const card = cards[cs.camera];
    if (!card) continue;
    const h = cs.history;
    for (const k of Object.keys(h)) card.history[k].push(...h[k]);
    const from = card.history.t.findIndex((tt) => tt > s.time - keepSeconds);
    if (from > 0) for (const k of Object.keys(card.history)) card.history[k].splice(0, from);
    card.state.textContent = cs.state === "lost" && !cs.ended && cs.idle_s !== null
      ? "lost: no frame for " + Math.round(cs.idle_s) + " s" : cs.state;
    card.state.dataset.state = cs.state;
    card.state.title = cs.ended || (cs.idle_s !== null ? "last frame " + cs.idle_s.toFixed(1) + " s ago" : "no frame yet");
    card.root.classList.toggle("lost", cs.state === "lost");
    rows(card.counts, counts(cs.counts).concat(cs.ended ? [["end", cs.ended]] : []));
    for (const canvas of card.plots) {
      const names = canvas.dataset.plot.split(",");
      plot(canvas, card.history.t, names.map((n) => card.history[n]), s.time);
    }
  }
  recording(s.recording);
}

function recording(r) {
  const start = document.getElementById("record-start");
  const stop = document.getElementById("record-stop");
  const state = document.getElementById("record-state");
  start.disabled = !r.available || r.recording;
  stop.disabled = !r.available || !r.recording;
  const figures = () => r.frames + " frames, " + (r.bytes / 1e6).toFixed(1) + " MB, " +
    r.dropped + " dropped for the disk" + (r.error ? " (" + r.error + ")" : "");
  state.dataset.recording = r.recording ? "yes" : "no";
  state.classList.toggle("warn", !!(r.dropped || r.error));
  if (!r.available) state.textContent = "no recorder (--record DIR)";
  else if (r.recording) state.textContent = "recording to " + r.where + ": " + figures();
  else if (!state.classList.contains("error")) state.textContent = r.where ? "recorded to " + r.where + ": " + figures() : "";
}

async function record(what) {
  const state = document.getElementById("record-state");
  try {
    state.classList.remove("error");
    recording(await json("/api/record/" + what, {method: "POST"}));
  } catch (e) {
    state.classList.add("error");
    state.textContent = e.message;
  }
}

async function main() {
  const status = document.getElementById("status");
  let cameras;
  for (;;) {
    try {
      cameras = await json("/api/cameras");
      break;
    } catch (e) {
      status.textContent = "cannot reach the view: " + e.message;
      await new Promise((ok) => setTimeout(ok, 1000));
    }
  }
  const template = document.getElementById("camera-card");
  for (const c of cameras) {
    const root = template.content.firstElementChild.cloneNode(true);
    root.id = "cam-" + c.camera;
    const card = {
      index: c.camera, root, img: root.querySelector("img"), note: root.querySelector(".frame-note"),
      state: root.querySelector(".state"), counts: root.querySelector(".counts"),
      plots: root.querySelectorAll("canvas.plot"),
      history: {t: [], fps: [], mbps: [], requested: [], resent: [], incomplete: [], lost: []},
    };
    root.querySelector(".name").textContent = c.camera + ": " + c.name;
    rows(root.querySelector(".info"), info(c));
    document.getElementById("cameras").append(root);
    cards.push(card);
    pictures(card);
  }
  document.getElementById("record-start").onclick = () => record("start");
  document.getElementById("record-stop").onclick = () => record("stop");
  for (;;) {
    try {
      await stats();
      status.textContent = cameras.length + " camera" + (cameras.length === 1 ? "" : "s");
      status.dataset.connected = "1";
    } catch (e) {
      status.textContent = "cannot reach the view: " + e.message;
      status.dataset.connected = "0";
    }
    await new Promise((ok) => setTimeout(ok, 1000));
  }
}

main();
