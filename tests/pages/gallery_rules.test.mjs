// The gallery page's wording and rules as plain functions, under node alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  SearchIndex, fieldSeconds, fieldValue, fileIcon, filesCaption, filterEntries, followChanges, isColour, isLink, menuRows, metaLine,
  noteParts, quickTimes, relativeDue, sizeText, sourceName, timeOfDay, toggleStacked,
} from "../../ui/assets/gallery-rules.js";

test("ages and sizes, with halves rounded up", () => {
  const now = 1_800_000_000;
  for (const [ago, text] of [[-5, "just now"], [59, "just now"], [90, "1 min ago"], [3599, "59 min ago"],
    [7200, "2 h ago"], [30 * 3600, "yesterday"], [50 * 3600, "2 days ago"]]) {
    assert.equal(metaLine({ source: null, copiedAt: now - ago }, now), text, `${ago} s`);
  }
  for (const [bytes, text] of [[0, ""], [1, "1 KB"], [499, "1 KB"], [1500, "2 KB"], [999_999, "1000 KB"],
    [1_000_000, "1000 KB"], [1_250_000, "1.3 MB"], [1_000_000_000, "1000.0 MB"], [2_340_000_000, "2.3 GB"]]) {
    assert.equal(sizeText(bytes), text, `${bytes} bytes`);
  }
});

test("reminder times relative to now, in local time", () => {
  // Local noon, so "in 2 h" is still today.
  const noon = Math.floor(new Date(2026, 4, 6, 12, 0, 0).getTime() / 1000);
  for (const [offset, text] of [[-30, "due now"], [-90, "due 1 min ago"], [-59 * 60, "due 59 min ago"],
    [-90 * 60, "due 2 h ago"], [90, "in 2 min"], [59 * 60, "in 59 min"], [2 * 3600, "today"], [22 * 3600, "tomorrow"]]) {
    assert.equal(relativeDue(noon + offset, noon), text, `${offset} s`);
  }
  const later = relativeDue(noon + 3 * 86400, noon);
  assert.ok(!["today", "tomorrow"].includes(later) && /9/.test(later), later);

  const [ten, hour, three, nine] = quickTimes(noon * 1000 + 400);
  assert.deepEqual([ten, hour, three].map(([l, t]) => [l, t - noon]), [["10 min", 600], ["1 hour", 3600], ["3 hours", 10800]]);
  assert.deepEqual(nine, ["Tomorrow 9am", Math.floor(new Date(2026, 4, 7, 9, 0, 0).getTime() / 1000)]);
  // The date-and-time field holds minutes: a value goes out and comes back to the minute.
  assert.equal(fieldValue(noon + 95), "2026-05-06T12:01");
  assert.equal(fieldSeconds("2026-05-06T12:01"), noon + 60);
  assert.equal(fieldSeconds(""), 0);
  // A due second beyond the last date a Date holds is shown without one.
  assert.equal(relativeDue(9.2e18, noon), "far in the future");
  assert.deepEqual(timeOfDay(9.2e18), { clock: "--:--", period: "" });
  assert.equal(fieldValue(9.2e18), "");
});

test("links and colours are told from plain text", () => {
  for (const t of ["https://example.org/a?b=c", "  http://x.y  ", "www.example.org"]) assert.ok(isLink(t), t);
  for (const t of ["https://example.org/a b", "see www.x.org", "ftp://x"]) assert.ok(!isLink(t), t);
  for (const t of ["#1a2B3c", "#abc", "#abcd", "#11223344", " rgb(1, 2, 3) ", "RGBA(1,2,3,50%)", "hsl(120deg, 50%, 40%)",
    "hsla(1.5, 2%, 3%, .4)"]) assert.ok(isColour(t), t);
  for (const t of ["#abcde", "#ggg", "rgb(1,2,3", "rgb(a,b,c)", "hsl(1deg; 2)", "red"]) assert.ok(!isColour(t), t);
});

test("change menu rows follow the clip", () => {
  const actions = (clip) => menuRows(clip).map((r) => r[0]);
  assert.deepEqual(actions({ kind: "image" }), ["ocr", "png", "jpg", "shrink", "save"]);
  assert.deepEqual(actions({ kind: "files", files: ["/a"] }), ["paths", "names"]);
  assert.deepEqual(actions({ kind: "text", text: "hello" }), ["tidy", "upper", "lower", "title", "oneline", "urlencode"]);
  assert.deepEqual(actions({ kind: "text", text: ' {"a": 1}\n' }),
    ["json", "jsonmin", "tidy", "upper", "lower", "title", "oneline", "urlencode"]);
  assert.deepEqual(actions({ kind: "text", text: "[1, 2" }), ["tidy", "upper", "lower", "title", "oneline", "urlencode"]);
  assert.deepEqual(actions({ kind: "text", text: "b\na%2Fc" }),
    ["tidy", "upper", "lower", "title", "oneline", "sort", "dedupe", "urldecode", "urlencode"]);
  assert.deepEqual(menuRows({ kind: "text", text: "x" }).at(-1), ["urlencode", "Encode for URL", "space → %20"]);
});

test("search finds clips by their program's shown name, files by path, notes by name", () => {
  const clips = [
    { id: 1, kind: "text", text: "draft", source: "WINWORD" },
    { id: 2, kind: "files", text: "", files: ["/home/u/Report.pdf"], source: null },
    { id: 3, kind: "text", text: "other", source: "gnome-terminal-server" },
  ];
  assert.deepEqual(filterEntries("recent", clips, " word ").map((c) => c.id), [1]);
  assert.deepEqual(filterEntries("recent", clips, "report").map((c) => c.id), [2]);
  assert.deepEqual(filterEntries("recent", clips, "terminal").map((c) => c.id), [3]);
  assert.deepEqual(filterEntries("recent", clips, "").length, 3);
  const saved = [{ id: 7, name: "Thanks", text: "cheers", path: null }, { id: 8, name: "x.txt", text: "", path: "/tmp/docs/x.txt" }];
  assert.deepEqual(filterEntries("saved", saved, "THANKS").map((s) => s.id), [7]);
  assert.deepEqual(filterEntries("saved", saved, "docs").map((s) => s.id), [8]);

  // Kept across reloads: a record whose words changed is found by its new words only, one that
  // is gone is forgotten, and an unchanged one keeps its text.
  const index = new SearchIndex();
  assert.deepEqual(index.filter("recent", clips, "word").map((c) => c.id), [1]);
  const reloaded = [{ ...clips[0], text: "Other words" }, { ...clips[2] }];
  index.keep("recent", reloaded);
  assert.deepEqual(index.filter("recent", reloaded, "other").map((c) => c.id), [1, 3]);
  assert.deepEqual(index.filter("recent", reloaded, "hello").map((c) => c.id), []);
  assert.deepEqual([...index.byId.keys()].sort(), ["recent 1", "recent 3"]);
  assert.equal(index.text("saved", saved[0]), "thanks cheers ");
});

test("what cards say: programs, icons, captions, fill-ins, the stack", () => {
  assert.deepEqual(["chrome", "AcroRd32", "firefox-esr", "nautilus", "myprog", null, ""].map(sourceName),
    ["Chrome", "Acrobat Reader", "Firefox", "Files", "myprog", "", ""]);
  assert.deepEqual(["a.PDF", "b.md", "c.csv", "d.pptx", "e.7z", "f.m4a", "g.mkv", "h.msi", "i.png", "noext"].map((n) => fileIcon(n)),
    ["📕", "📝", "📊", "📽️", "🗜️", "🎵", "🎬", "⚙️", "📄", "📄"]);
  assert.equal(fileIcon("folder.pdf", true), "📁");
  assert.equal(filesCaption(["/a/one.txt", "C:\\b\\two.txt", "/c"]), "one.txt + 2 more");
  assert.equal(filesCaption(["C:\\b\\two.txt"]), "two.txt");
  assert.equal(metaLine({ source: "winword", copiedAt: 100 }, 190), "Word · 1 min ago");
  assert.equal(metaLine({ source: null, copiedAt: 100 }, 100), "just now");
  assert.deepEqual(noteParts("On {date} at {time}{clipboard}!{nope}"),
    [{ text: "On " }, { chip: "date" }, { text: " at " }, { chip: "time" }, { chip: "last copied" }, { text: "!{nope}" }]);
  assert.deepEqual(toggleStacked(toggleStacked([], 4), 9), [4, 9]);
  assert.deepEqual(toggleStacked([4, 9], 4), [9]);
});

test("the Recent list follows the history's changes: gone, and put first among the pinned or the others", () => {
  const r = (id, pinned = false) => ({ id, pinned, text: `t${id}` });
  const list = [r(1, true), r(2, true), r(5), r(4), r(3)];
  const ids = (l) => l.map((c) => (c.pinned ? `p${c.id}` : String(c.id)));
  for (const [changes, want] of [
    [[], ["p1", "p2", "5", "4", "3"]],
    [[{ first: r(6) }], ["p1", "p2", "6", "5", "4", "3"]],
    [[{ first: r(6) }, { gone: 3 }], ["p1", "p2", "6", "5", "4"]],
    [[{ first: r(3) }], ["p1", "p2", "3", "5", "4"]],  // used again
    [[{ first: r(2, true) }, { first: r(6) }, { first: r(4) }], ["p2", "p1", "4", "6", "5", "3"]],
    [[{ gone: 1 }, { gone: 5 }, { gone: 99 }], ["p2", "4", "3"]],
  ]) {
    assert.deepEqual(ids(followChanges(list, changes)), want, JSON.stringify(changes));
  }
  // The records put first are the ones given, the others stay the page's own.
  const first = r(3);
  const followed = followChanges(list, [{ first }]);
  assert.equal(followed[2], first);
  assert.equal(followed[3], list[2]);
});
