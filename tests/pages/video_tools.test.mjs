// The Settings page's video-tools card: fetching ffmpeg once from an archive server on
// 127.0.0.1 in a build that can download, and pointing at the system's package in one that
// can't, through the page harness in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHarness, openPage } from "./harness.mjs";

const downloadLine =
  "Video and audio options use ffmpeg, a free video engine (about 80 MB). It's downloaded the first time you need it, or you can get it now.";
const packageLine =
  "Video and audio options use ffmpeg, a free video engine that comes from your system's packages (for example sudo apt install ffmpeg).";

// The card's lines that can be seen.
const toolsLines = (page) =>
  page.$$eval(".card:has(#tools-status) p", (ps) => ps.filter((p) => p.checkVisibility()).map((p) => p.textContent));

let harness;
let server;
let serving = "missing";
let requests = 0;
let archive;
let root;

before(async () => {
  server = createServer((req, res) => {
    requests++;
    if (serving === "archive") {
      res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": archive.length });
      res.end(archive);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/ffmpeg/builds/ffmpeg-release-essentials-linux64.zip`;

  // A build like the public ones: the program in a bin folder below a top folder.
  root = await mkdtemp(path.join(tmpdir(), "qf-video-tools-"));
  const build = path.join(root, "build");
  await mkdir(path.join(build, "ffmpeg-7.1-linux64", "bin"), { recursive: true });
  await writeFile(path.join(build, "ffmpeg-7.1-linux64", "bin", "ffmpeg"), "#!/bin/sh\nexit 0\n");
  execFileSync("zip", ["-qr", path.join(root, "build.zip"), "ffmpeg-7.1-linux64"], { cwd: build });
  archive = await readFile(path.join(root, "build.zip"));
  // No ffmpeg on PATH, so the card starts as "Not downloaded yet".
  await mkdir(path.join(root, "empty-bin"));

  harness = await startHarness({
    root,
    env: {
      PATH: path.join(root, "empty-bin"),
      QUILLFERN_FFMPEG_URL: url,
      QUILLFERN_FFMPEG_SHA256: createHash("sha256").update(archive).digest("hex"),
    },
  });
});

after(async () => {
  await harness?.stop();
  server?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

test("Download now fetches ffmpeg once and the card turns ready", async () => {
  const { page, errors, close } = await openPage(harness, "index.html");
  try {
    await page.click('.tab[data-tab="settings"]');
    await page.waitForFunction(() => document.getElementById("tools-status").textContent === "Not downloaded yet");
    assert.equal(await page.locator("#tools-download").isVisible(), true);
    assert.deepEqual(await toolsLines(page), [downloadLine]);

    // The server answers 404 first: the sentence reaches the toast, the button comes back.
    await page.click("#tools-download");
    await page.waitForFunction(() => document.getElementById("settings-toast").classList.contains("error"));
    assert.equal(await page.locator("#settings-toast").textContent(),
      "Couldn't download the video tools: The requested URL returned error: 404");
    await page.waitForFunction(() => !document.getElementById("tools-download").disabled);
    assert.equal(await page.locator("#tools-download").textContent(), "Download now");
    assert.equal(await page.locator("#tools-status").textContent(), "Not downloaded yet");

    serving = "archive";
    await page.click("#tools-download");
    await page.waitForFunction(() => document.getElementById("tools-status").textContent === "✓ Ready");
    assert.equal(await page.locator("#tools-download").isHidden(), true);
    assert.equal(await page.locator("#settings-toast").textContent(), "Video tools ready");
    const program = path.join(harness.dirs.app, "tools", "ffmpeg");
    assert.equal((await stat(program)).mode & 0o777, 0o755);
    assert.deepEqual(await toolsLines(page), [downloadLine]);
    assert.equal(requests, 2);

    // From now on the tools copy is at hand: no further request.
    const again = await harness.invoke("tools_download");
    assert.deepEqual(again, { ok: true, value: null });
    assert.equal(requests, 2);
    assert.deepEqual((await harness.platform()).notifications, []);
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});

// A build without a pinned archive never downloads: the card says where ffmpeg comes from, with
// ffmpeg installed or not, and offers no download.
test("Without a download address the card points at the system's ffmpeg package", async () => {
  const bin = path.join(root, "system-bin");
  await mkdir(bin);
  await writeFile(path.join(bin, "ffmpeg"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  for (const [folder, status] of [[path.join(root, "empty-bin"), "Not installed"], [bin, "✓ Ready"]]) {
    const system = await startHarness({ env: { PATH: folder, QUILLFERN_FFMPEG_URL: "", QUILLFERN_FFMPEG_SHA256: "" } });
    const { page, errors, close } = await openPage(system, "index.html");
    try {
      await page.click('.tab[data-tab="settings"]');
      await page.waitForFunction((want) => document.getElementById("tools-status").textContent === want, status);
      assert.deepEqual(await toolsLines(page), [packageLine]);
      assert.equal(await page.locator("#tools-download").isHidden(), true);
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await system.stop();
    }
  }
});
