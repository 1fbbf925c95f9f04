// The wheel page's drawing rules as plain functions, under node alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  familyLabel, highlightClasses, hubOutline, hubTexts, labelLines, labelPlacement, pathKey, sliceOutline,
} from "../../ui/assets/wheel-shapes.js";

test("slice outlines: rounded corners, gap pulled in, large arcs only past a half turn", () => {
  // A top slice of a seven-group wheel, straight up.
  assert.equal(sliceOutline(50, 124, 0, 360 / 7),
    "M281.02 202.29 A124 124 0 0 1 358.98 202.29 Q371.08 207.01 365.44 218.73 L344.60 262.00 " +
    "Q338.95 273.73 326.42 270.41 A50 50 0 0 0 313.58 270.41 Q301.05 273.73 295.40 262.00 " +
    "L274.56 218.73 Q268.92 207.01 281.02 202.29 Z");
  // One group: drawn as 359.9 degrees, both arcs large, the gap straight below the centre.
  const whole = sliceOutline(50, 124, 0, 360);
  assert.match(whole, /^M303\.94 442\.96 A124 124 0 1 1 336\.06 442\.96 /);
  assert.match(whole, / A50 50 0 1 0 304\.23 367\.45 /);
  // A ring-3 slice: radii as given, corner 13 (the ring is 76 wide), two decimals everywhere.
  const outer = sliceOutline(212, 288, -46, 34);
  assert.match(outer, /^M\d+\.\d\d \d+\.\d\d A288 288 0 0 1 /);
  for (const n of outer.match(/-?\d+\.\d+/g)) assert.match(n, /\.\d\d$/);
  assert.equal(hubOutline(44), "M276 320 A44 44 0 1 1 364 320 A44 44 0 1 1 276 320 Z");
});

test("labels: two lines only for several words past 8 characters; placement about the mid-radius", () => {
  for (const label of ["Copy path", "New folder", "To images", "Even volume"]) assert.equal(labelLines(label).length, 2, label);
  for (const label of ["One PDF", "PDF each", "Full HD", "By month", "Convert"]) assert.deepEqual(labelLines(label), [label]);
  assert.deepEqual(labelLines("Send to a phone"), ["Send to a", "phone"]);

  const one = labelPlacement("PNG", 130, 206, 90);
  assert.deepEqual(one.lines, [{ text: "PNG", x: 488, y: 317 }]);
  assert.deepEqual(one.hint, { x: 488, y: 332 });
  const two = labelPlacement("Copy path", 50, 124, 0);
  assert.deepEqual(two.lines.map((l) => [l.text, Math.round(l.y * 100) / 100]), [["Copy", 222.5], ["path", 237.5]]);
  assert.equal(Math.round(two.hint.y * 100) / 100, 252);
});

// Two groups; the first has a group (with two leaves) and a leaf.
const slices = [
  { path: [0], label: "Convert", leaf: false },
  { path: [0, 0], label: "Image", leaf: false },
  { path: [0, 0, 0], label: "PNG", leaf: true },
  { path: [0, 0, 1], label: "500 KB", leaf: true },
  { path: [0, 1], label: "Copy path", leaf: true },
  { path: [1], label: "Actions", leaf: false },
  { path: [1, 0], label: "Zip", leaf: true },
];
const classesOf = (path) => Object.fromEntries([...highlightClasses(slices, path)].map(([k, v]) => [k, v.join(" ")]));

test("highlight classes follow the pointed path", () => {
  assert.deepEqual(classesOf([]), {
    "0": "", "0.0": "hidden", "0.0.0": "hidden", "0.0.1": "hidden", "0.1": "hidden", "1": "", "1.0": "hidden",
  });
  assert.deepEqual(classesOf([0]), {
    "0": "active", "0.0": "preview", "0.0.0": "hidden", "0.0.1": "hidden", "0.1": "preview", "1": "", "1.0": "hidden",
  });
  assert.deepEqual(classesOf([0, 0]), {
    "0": "on", "0.0": "active", "0.0.0": "preview", "0.0.1": "preview", "0.1": "", "1": "", "1.0": "hidden",
  });
  assert.deepEqual(classesOf([0, 0, 1]), {
    "0": "on", "0.0": "on", "0.0.0": "", "0.0.1": "active", "0.1": "", "1": "", "1.0": "hidden",
  });
  // A path of another wheel: nothing is active.
  assert.ok(!Object.values(classesOf([5, 2])).some((c) => c.includes("active")));
  assert.equal(pathKey([0, 2]), "0.2");
  assert.equal(pathKey([]), "");
});

test("hub texts and family labels", () => {
  assert.deepEqual(hubTexts(slices, [], "2 images"), { main: "2 images", sub: "point at a slice" });
  assert.deepEqual(hubTexts(slices, [0], "t"), { main: "Convert", sub: "move outwards" });
  assert.deepEqual(hubTexts(slices, [0, 0, 1], "t"), { main: "500", sub: "let go to apply" });
  assert.deepEqual(hubTexts(slices, [0, 1], "t"), { main: "Copy", sub: "let go to apply" });
  assert.deepEqual(hubTexts(slices, [7], "t"), { main: "t", sub: "point at a slice" });
  assert.equal(familyLabel(slices, [0, 0, 1]), "Convert");
  assert.equal(familyLabel(slices, [1, 0]), "Actions");
  assert.equal(familyLabel(slices, [9]), "");
});
