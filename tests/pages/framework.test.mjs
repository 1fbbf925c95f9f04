// The page bridge as a page sees it, in headless Chromium against the page harness.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";
import { until } from "./main_page.mjs";

let harness;
let browser;

before(async () => {
  harness = await startHarness();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

test("the main page loads with the bridge and reaches the dispatcher", async () => {
  const { page, errors, close } = await openPage(harness, "index.html", { browser });
  try {
    assert.equal(await page.evaluate(() => window.__QF__.label), "main");
    const direct = await harness.invoke("settings_get");
    assert.equal(direct.ok, true);
    const fromPage = await page.evaluate(() => window.__QF__.invoke("settings_get", {}));
    assert.deepEqual(fromPage, direct.value);
    await page.screenshot({ path: path.join(harness.dirs.root, "index.png") });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

test("answers reach the page with their members in the order the command wrote them", async () => {
  // The raw text of the HTTP answer the page reads; JSON.parse keeps the text's member order.
  const raw = async (cmd, args = {}) => {
    const r = await fetch(harness.url + "/__bridge/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ window: "main", cmd, args }),
    });
    const text = await r.text();
    const answer = JSON.parse(text);
    assert.equal(answer.ok, true, text);
    return answer.value;
  };
  const file = path.join(harness.dirs.home, "order.txt");
  await writeFile(file, "text");

  const settings = await raw("settings_get");
  assert.deepEqual(Object.keys(settings), ["settings", "wheelKeys", "galleryKeys", "startWithWindows", "videoToolsReady", "videoToolsDownload"]);
  assert.deepEqual(Object.keys(settings.settings), ["wheelKey", "galleryKey", "recordClipboard", "historyLimit",
    "excludedApps", "showWindowOnStart", "saveCopies"]);

  const made = await raw("run_choice", { id: "act:zip", paths: [file] });
  assert.deepEqual(Object.keys(made), ["message", "created"]);
  const [entry] = await raw("activity_list");
  assert.deepEqual(Object.keys(entry), ["title", "message", "files", "time"]);

  const plan = await raw("wheel_plan", { paths: [file] });
  assert.deepEqual(Object.keys(plan), ["title", "top"]);
  assert.deepEqual(Object.keys(plan.top[0]), ["id", "label", "hint", "children"]);
  const branch = plan.top.find((node) => node.children.length > 0);
  assert.deepEqual(Object.keys(branch.children[0]), ["id", "label", "hint", "children"]);
});

test("a call whose text repeats a key is refused and changes nothing", async () => {
  const body = '{"window": "main", "cmd": "settings_set", "args": {"settings": {"historyLimit": 30, "historyLimit": 40}}}';
  const r = await fetch(harness.url + "/__bridge/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body });
  assert.deepEqual(await r.json(), {
    ok: false,
    error: "invalid args `settings` for command `settings_set`: duplicate field `historyLimit`",
  });
  assert.equal((await harness.invoke("settings_get")).value.settings.historyLimit, 300);
});

test("a call nested deeper than any page sends is refused with the argument error", async () => {
  const deep = "[".repeat(1_000_000) + "]".repeat(1_000_000);
  const body = `{"window": "main", "cmd": "settings_set", "args": {"settings": ${deep}}}`;
  const r = await fetch(harness.url + "/__bridge/invoke", { method: "POST", headers: { "Content-Type": "application/json" }, body });
  assert.deepEqual(await r.json(), {
    ok: false,
    error: "invalid args `settings` for command `settings_set`: recursion limit exceeded",
  });
  assert.equal((await harness.invoke("settings_get")).value.settings.historyLimit, 300);
});

test("refusals reach the page as the exact sentence", async () => {
  const { page, close } = await openPage(harness, "index.html", { browser });
  try {
    const reject = (cmd, args) =>
      page.evaluate(([c, a]) => window.__QF__.invoke(c, a).then(() => "resolved", (e) => e), [cmd, args]);
    assert.equal(await reject("no_such_command", {}), "Command no_such_command not found");
    assert.equal(await reject("plugin:window|show", {}), "Command plugin:window|show not allowed by ACL");
    assert.equal(await reject("plugin:dialog|save", {}), "Command plugin:dialog|save not allowed by ACL");
    assert.equal(await reject("plugin:opener|open_url", { url: "file:///etc/passwd" }),
      "Not allowed to open url file:///etc/passwd");
  } finally {
    await close();
  }
});

test("an event reaches the window it is addressed to and no other", async () => {
  const main = await openPage(harness, "index.html", { browser, window: "main" });
  const gallery = await openPage(harness, "index.html", { browser, window: "gallery" });
  try {
    const listen = (p) => p.evaluate(async () => {
      window.heard = [];
      await window.__QF__.listen("clips-changed", (payload) => window.heard.push(["clips", payload]));
      await window.__QF__.listen("saved-changed", (payload) => window.heard.push(["saved", payload]));
    });
    await listen(main.page);
    await listen(gallery.page);
    assert.equal(await gallery.page.evaluate(() => window.__QF__.label), "gallery");
    await harness.emit("gallery", "clips-changed", { n: 1 });
    await harness.emit(null, "saved-changed");
    const heard = (p) => p.waitForFunction(() => window.heard.length >= 1).then(() =>
      p.evaluate(() => new Promise((r) => setTimeout(() => r(window.heard), 200))));
    assert.deepEqual(await heard(gallery.page), [["clips", { n: 1 }], ["saved", null]]);
    assert.deepEqual(await heard(main.page), [["saved", null]]);
  } finally {
    await main.close();
    await gallery.close();
  }
});

test("dialogs, reveal, alert and drops go through the platform", async () => {
  const { page, close } = await openPage(harness, "index.html", { browser });
  try {
    await harness.setPlatform({ reset: true, openFiles: ["/tmp/a b.png", "/tmp/c.pdf"] });
    assert.deepEqual(await page.evaluate(() => window.__QF__.dialogOpen({ multiple: true })),
      ["/tmp/a b.png", "/tmp/c.pdf"]);
    await harness.setPlatform({ openFiles: [] });
    assert.equal(await page.evaluate(() => window.__QF__.dialogOpen({ multiple: false })), null);
    await page.evaluate(() => window.__QF__.reveal("/tmp/a b.png"));
    await page.evaluate(() => window.alert("Couldn't save: disk full."));
    const recorded = await until(async () => {
      const r = await harness.platform();
      return r.revealed.length && r.messages.length && r;
    }, "the reveal and the message");
    assert.deepEqual(recorded.revealed, [["/tmp/a b.png"]]);
    assert.equal(recorded.messages.at(-1).text, "Couldn't save: disk full.");

    await page.evaluate(async () => {
      window.drops = [];
      await window.__QF__.onDragDrop((e) => window.drops.push(e));
    });
    await harness.drop("main", "drop", ["/tmp/x.jpg"], { x: 30, y: 40 });
    await page.waitForFunction(() => window.drops.length === 1);
    assert.deepEqual(await page.evaluate(() => window.drops[0]),
      { type: "drop", paths: ["/tmp/x.jpg"], position: { x: 30, y: 40 } });
  } finally {
    await close();
  }
});

test("a file URL serves allowed files only, with byte ranges", async () => {
  const file = path.join(harness.dirs.root, "clip one.bin");
  await writeFile(file, Buffer.from("0123456789abcdef"));
  const { page, close } = await openPage(harness, "index.html", { browser });
  try {
    const fetchRange = (range) => page.evaluate(async ([p, r]) => {
      const res = await fetch(window.__QF__.fileUrl(p), r ? { headers: { Range: r } } : {});
      return [res.status, res.headers.get("content-range"), await res.text()];
    }, [file, range]);
    assert.equal((await fetchRange(null))[0], 404);
    await harness.allowAsset(file);
    assert.deepEqual(await fetchRange(null), [200, null, "0123456789abcdef"]);
    assert.deepEqual(await fetchRange("bytes=4-7"), [206, "bytes 4-7/16", "4567"]);
    assert.deepEqual(await fetchRange("bytes=-3"), [206, "bytes 13-15/16", "def"]);
  } finally {
    await close();
  }
});

test("a call from another origin is refused", async () => {
  const res = await fetch(harness.url + "/__bridge/invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: "http://evil.example" },
    body: JSON.stringify({ window: "main", cmd: "settings_get", args: {} }),
  });
  assert.equal(res.status, 403);
  assert.deepEqual(await res.json(), { ok: false, error: "Command settings_get not allowed by ACL" });
});

test("the harness serves every page file as stored, and refuses what it doesn't know", async () => {
  const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
  const files = (await readdir(ui, { recursive: true, withFileTypes: true }))
    .filter((e) => e.isFile() && !e.name.startsWith("."))
    .map((e) => path.relative(ui, path.join(e.parentPath ?? e.path, e.name)).split(path.sep).join("/"));
  assert.ok(files.includes("index.html"));
  for (const file of files) {
    const res = await fetch(`${harness.url}/${file}`);
    assert.equal(res.status, 200, file);
    const body = Buffer.from(await res.arrayBuffer());
    const stored = await readFile(path.join(ui, file));
    if (res.headers.get("content-type") === "text/html") {
      // Pages get the bridge script in front of their own content.
      assert.ok(body.toString().includes("window.__QF__"), file);
      assert.ok(body.toString().replace(/<script>\(function \(config\)[\s\S]*?<\/script>/, "") === stored.toString(), file);
    } else {
      assert.ok(body.equals(stored), file);
    }
  }
  const miss = await fetch(`${harness.url}/nothing.png`);
  assert.equal(miss.status, 200);
  assert.equal(miss.headers.get("content-type"), "text/html");
  assert.equal((await fetch(`${harness.url}/__bridge/nothing`)).status, 404);
  assert.equal((await fetch(`${harness.url}/__bridge/asset/%2Fetc%2Fpasswd`)).status, 404);
  const garbage = await fetch(`${harness.url}/__bridge/invoke`, { method: "POST", body: "{not json" });
  assert.equal(garbage.status, 400);
  assert.deepEqual(await garbage.json(), { ok: false, error: "The request is not a command call." });
});
