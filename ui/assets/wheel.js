// The wheel window's page: draws the wheel that `wheel-open` lays out and marks what
// `wheel-hover` points at. Where the pointer is and what it points at is decided natively; this
// page takes no input and calls no command.
import { familyColor, listen } from "./filetypes.js";
import {
  CENTRE, familyLabel, highlightClasses, hubOutline, hubTexts, labelPlacement, pathKey, sliceOutline,
} from "./wheel-shapes.js";

const SVG = "http://www.w3.org/2000/svg";
const svg = document.getElementById("wheel");

let title = "";
let slices = [];
let drawn = new Map();  // path key -> the slice's group
let hubMain = null;
let hubSub = null;

// Without a compositor the window is a disc of its own (the native side cuts it so) and the
// page paints that disc; with one, only the slices cover the desktop. A compositor may come or
// go while the program runs: the native side says so before the wheel next shows.
function fitLook() {
  document.documentElement.classList.toggle("opaque", !(window.__QF__ && window.__QF__.seeThrough));
}
fitLook();
listen("qf:see-through", fitLook);

function node(name, attributes = {}, parent = null) {
  const el = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attributes)) el.setAttribute(k, String(v));
  if (parent) parent.appendChild(el);
  return el;
}

function text(cls, x, y, content, parent) {
  const el = node("text", { class: cls, x, y }, parent);
  el.textContent = content;
  return el;
}

function liftFilter(defs) {
  const filter = node("filter", { id: "lift", x: "-25%", y: "-25%", width: "150%", height: "150%" }, defs);
  node("feDropShadow", { dx: 0, dy: 3, stdDeviation: 0, "flood-color": "#14231e", "flood-opacity": 1 }, filter);
  node("feDropShadow", { dx: 0, dy: 10, stdDeviation: 12, "flood-color": "#0b1a14", "flood-opacity": 0.18 }, filter);
}

function drawSlice(slice, rings, parent) {
  const d = slice.path.length;
  const [r0, r1] = rings[d - 1];
  const group = node("g", { class: `glass d${d}` }, parent);
  group.style.setProperty("--fam", familyColor(familyLabel(slices, slice.path)));
  node("path", { class: "body", d: sliceOutline(r0, r1, slice.angle, slice.span) }, group);
  const place = labelPlacement(slice.label, r0, r1, slice.angle);
  for (const line of place.lines) text("label", line.x, line.y, line.text, group);
  text("hint", place.hint.x, place.hint.y, slice.hint, group);
  return group;
}

// Ring 1 and the hub are drawn when the wheel opens; the outer rings, hidden until a slice is
// pointed at, are drawn right after the first frame: laying out their many labels would hold that
// frame back for tens of milliseconds. `opening` tells a later wheel's work from this one's.
let opening = 0;
let pointed = [];
let framed = false;  // the wheel drawn last has been on screen
let rings = [];
let layers = new Map();  // ring -> the group its slices go in

// A message posted from a frame's callback is taken once that frame is out. One channel for the
// page's life: a port that listens is kept as long as it is open, with all its handler holds, so
// a channel made per opening kept every wheel the page ever drew.
const afterFrame = new MessageChannel();
afterFrame.port1.onmessage = (message) => {
  if (message.data !== opening) return;
  drawRing(2);
  drawRing(3);
  highlight(pointed);
};

function takeDown() {
  svg.replaceChildren();
  drawn = new Map();
  layers = new Map();
  hubMain = hubSub = null;
}

// Taking a large wheel down costs time too: do it when the window goes away, not when the next
// wheel opens. A wheel that came while the window was hidden, waiting to be shown, stays.
document.addEventListener("visibilitychange", () => {
  if (!document.hidden || !framed) return;
  ++opening;
  framed = false;
  takeDown();
});

function drawRing(ring) {
  const layer = layers.get(ring);
  if (!layer || !rings[ring - 1]) return;
  for (const slice of slices) {
    if (slice.path.length === ring) drawn.set(pathKey(slice.path), drawSlice(slice, rings, layer));
  }
}

// Lays the wheel out and replays the pop-in; the outer rings follow after its first frame.
function draw(payload) {
  title = typeof payload.title === "string" ? payload.title : "";
  const radii = payload.radii || { dead: 46, rings: [] };
  rings = Array.isArray(radii.rings) ? radii.rings : [];
  slices = Array.isArray(payload.slices) ? payload.slices : [];
  const current = ++opening;
  framed = false;

  takeDown();
  liftFilter(node("defs", {}, svg));
  const lifted = node("g", { filter: "url(#lift)" }, svg);
  // Outer rings first, so inner ones paint over them.
  layers = new Map([3, 2, 1].map((ring) => [ring, node("g", {}, lifted)]));
  drawRing(1);
  const hub = node("g", { class: "glass hub" }, lifted);
  node("path", { class: "body", d: hubOutline(radii.dead - 2) }, hub);
  hubMain = text("hub-main", CENTRE, 319, "", hub);
  hubSub = text("hub-sub", CENTRE, 334, "", hub);
  highlight([]);

  // Replay the pop-in.
  svg.classList.remove("pop");
  svg.getBBox();
  svg.classList.add("pop");
  return current;
}

function redraw(payload) {
  const current = draw(payload);
  requestAnimationFrame(() => {
    if (current !== opening) return;
    framed = true;
    // The first frame with the new wheel is about to be painted: tell whoever measures opening.
    svg.dataset.drawnAt = String(performance.timeOrigin + performance.now());
    afterFrame.port2.postMessage(current);
  });
}

// The first wheel a page draws takes several times as long as the next: its fonts are matched,
// its text shaped and its drawing set up in the engine for the first time. Once the page listens
// its window stands off the screen, so a page with no wheel yet draws one there, which nobody
// sees, through each look a slice takes, and takes it down: the user's first wheel opens as
// quickly as any other. A wheel told meanwhile takes its place at once.
const rehearsal = (() => {
  const top = [["Convert", "file type"], ["Tools", "size & look"], ["PDF", "pages"], ["Video", "movies"],
               ["Audio", "sound"], ["Actions", "any file"], ["Organize", "many files"]];
  const span = 360 / top.length;
  const slices = top.map(([label, hint], i) => ({ path: [i], label, hint, leaf: false, angle: i * span, span }));
  for (const [i, [label, hint]] of [["Image", "common"], ["Resize", "smaller"], ["Rotate", "turn"]].entries())
    slices.push({ path: [0, i], label, hint, leaf: false, angle: -46 + 46 * i, span: 46 });
  for (const [i, [label, hint]] of [["PNG", "lossless"], ["JPG", "small photo"], ["WebP", "for the web"]].entries())
    slices.push({ path: [0, 0, i], label, hint, leaf: true, angle: -80 + 34 * i, span: 34 });
  return { title: "3 files", radii: { dead: 46, rings: [[50, 124], [130, 206], [212, 288]] }, slices };
})();

// The opening a rehearsal is for: none at first; the host asks again once the engine draws the
// page another way, as the next wheel's first frame is then the first of its kind again.
let rehearseAt = 0;
function rehearse() {
  if (opening !== rehearseAt || document.hidden) return;
  const current = draw(rehearsal);
  const looks = [[], [0], [0, 0], [0, 0, 1]];
  const next = () => {
    if (current !== opening) return;
    if (looks.length === 0) {
      ++opening;
      return takeDown();
    }
    // The outer rings come after the first frame, as for a wheel told.
    if (looks.length === 3) {
      drawRing(2);
      drawRing(3);
    }
    highlight(looks.shift());
    requestAnimationFrame(next);
  };
  requestAnimationFrame(next);
}

function highlight(path) {
  pointed = path;
  const classes = highlightClasses(slices, path);
  for (const [key, group] of drawn) {
    const wanted = classes.get(key) || [];
    for (const cls of ["hidden", "preview", "on", "active"]) group.classList.toggle(cls, wanted.includes(cls));
  }
  const hub = hubTexts(slices, path, title);
  if (hubMain) hubMain.textContent = hub.main;
  if (hubSub) hubSub.textContent = hub.sub;
}

listen("wheel-open", (payload) => redraw(payload || {}));
listen("wheel-hover", (payload) => highlight(payload && Array.isArray(payload.path) ? payload.path : []));
// A page made anew (the screen's compositor came or went) is told what it missed once it listens.
if (window.__QF__) window.__QF__.ready();
// What it missed comes at once; the rehearsal waits for its window to stand off the screen.
const rehearseSoon = () => {
  if (document.hidden) return document.addEventListener("visibilitychange", rehearseSoon, { once: true });
  setTimeout(rehearse, 100);
};
rehearseSoon();
listen("wheel-rehearse", () => {
  rehearseAt = opening;
  if (document.hidden) rehearseSoon();
  else rehearse();
});
