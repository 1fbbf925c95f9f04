// What the wheel page draws, as plain functions of the `wheel-open` and `wheel-hover` payloads:
// outlines, label lines, which slices show and how, the hub's two lines. No DOM here, so the
// tests can run them without a browser.

export const CENTRE = 320;
const GAP = 6;
const CORNER = 13;
const WIDEST = 359.9;
export const LINE_SPACING = 15;
const LABEL_LIFT = 3;

// "0.2" for [0, 2]; "" for the empty path.
export function pathKey(path) {
  return path.join(".");
}

// Angle 0 points straight up, angles grow clockwise, as on the native side.
function point(r, a) {
  const x = CENTRE + r * Math.sin(a);
  const y = CENTRE - r * Math.cos(a);
  return `${x.toFixed(2)} ${y.toFixed(2)}`;
}

// The outline of a slice with rounded corners between radii r0 and r1, centred on `angle` and
// `span` degrees wide. Its sides are pulled in by half the gap at every radius, so neighbours are
// separated by a band of constant width.
export function sliceOutline(r0, r1, angle, span) {
  const a = (angle * Math.PI) / 180;
  const h = ((Math.min(span, WIDEST) * Math.PI) / 180) / 2;
  const half = GAP / 2;
  const side = (r, sigma) => a + sigma * (h - half / r);
  const k = Math.min(CORNER, (r1 - r0) / 2.5);
  const large = (r) => (2 * (h - half / r) > Math.PI ? 1 : 0);
  return [
    `M${point(r1, side(r1, -1) + k / r1)}`,
    `A${r1} ${r1} 0 ${large(r1)} 1 ${point(r1, side(r1, 1) - k / r1)}`,
    `Q${point(r1, side(r1, 1))} ${point(r1 - k, side(r1 - k, 1))}`,
    `L${point(r0 + k, side(r0 + k, 1))}`,
    `Q${point(r0, side(r0, 1))} ${point(r0, side(r0, 1) - k / r0)}`,
    `A${r0} ${r0} 0 ${large(r0)} 0 ${point(r0, side(r0, -1) + k / r0)}`,
    `Q${point(r0, side(r0, -1))} ${point(r0 + k, side(r0 + k, -1))}`,
    `L${point(r1 - k, side(r1 - k, -1))}`,
    `Q${point(r1, side(r1, -1))} ${point(r1, side(r1, -1) + k / r1)}`,
    "Z",
  ].join(" ");
}

// The full circle of the hub, as two half arcs from its leftmost point.
export function hubOutline(r) {
  const left = `${CENTRE - r} ${CENTRE}`;
  const right = `${CENTRE + r} ${CENTRE}`;
  return `M${left} A${r} ${r} 0 1 1 ${right} A${r} ${r} 0 1 1 ${left} Z`;
}

// A label of several words longer than 8 characters takes two lines: all words but the last,
// then the last.
export function labelLines(label) {
  const words = label.split(" ");
  if (words.length > 1 && label.length > 8) return [words.slice(0, -1).join(" "), words[words.length - 1]];
  return [label];
}

// Where a slice's label lines and hint sit: around the ring's mid-radius on the slice's centre
// line. Returns {lines: [{text, x, y}], hint: {x, y}}.
export function labelPlacement(label, r0, r1, angle) {
  const mid = (r0 + r1) / 2;
  const a = (angle * Math.PI) / 180;
  const x = CENTRE + mid * Math.sin(a);
  const y = CENTRE - mid * Math.cos(a);
  const lines = labelLines(label);
  const n = lines.length;
  return {
    lines: lines.map((text, i) => ({ text, x, y: y - LABEL_LIFT + (i - (n - 1) / 2) * LINE_SPACING })),
    hint: { x, y: y + 12 + (n - 1) * 7 },
  };
}

// The classes of every slice for the pointed path: a map from path key to a list among
// "hidden", "preview", "on" and "active".
export function highlightClasses(slices, path) {
  const prefixes = new Set();
  for (let i = 1; i <= path.length; i++) prefixes.add(pathKey(path.slice(0, i)));
  const current = pathKey(path);
  const out = new Map();
  for (const s of slices) {
    const d = s.path.length;
    const key = pathKey(s.path);
    const parent = pathKey(s.path.slice(0, -1));
    const visible = d === 1 || prefixes.has(parent);
    const classes = [];
    if (!visible) classes.push("hidden");
    if (visible && d > 1 && d > path.length) classes.push("preview");
    if (prefixes.has(key) && key !== current) classes.push("on");
    if (key === current && path.length > 0) classes.push("active");
    out.set(key, classes);
  }
  return out;
}

// The hub's two lines for the pointed path.
export function hubTexts(slices, path, title) {
  const current = pathKey(path);
  const slice = path.length ? slices.find((s) => pathKey(s.path) === current) : undefined;
  if (!slice) return { main: title, sub: "point at a slice" };
  if (slice.leaf) return { main: slice.label.split(" ")[0], sub: "let go to apply" };
  return { main: slice.label, sub: "move outwards" };
}

// The label of a slice's top-level group, which picks its family colour.
export function familyLabel(slices, path) {
  if (!path.length) return "";
  const top = slices.find((s) => s.path.length === 1 && s.path[0] === path[0]);
  return top ? top.label : "";
}
