// Starts the page harness and opens its pages in headless Chromium, for the page tests.
//
//   import { startHarness, openPage } from "./harness.mjs";
//   const harness = await startHarness();          // fresh HOME and XDG folders, a free port
//   const { page, close } = await openPage(harness, "index.html", { window: "main" });
//   ...
//   await close();
//   await harness.stop();                          // also removes the temporary folders
//
// The harness binary is $QUILLFERN_HARNESS, else build/src/app/quillfern-harness of this tree.
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

export function harnessBinary() {
  if (process.env.QUILLFERN_HARNESS) return process.env.QUILLFERN_HARNESS;
  const build = process.env.QUILLFERN_BUILD_DIR || "build";
  return path.resolve(here, "..", "..", build, "src", "app", "quillfern-harness");
}

// Starts quillfern-harness with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR in a
// fresh temporary folder (or the folders given in `options.root`). `options.env` adds to the
// environment; `options.setup(dirs)` may write store files before the program starts.
export async function startHarness(options = {}) {
  const root = options.root || (await mkdtemp(path.join(tmpdir(), "qf-harness-")));
  const dirs = {
    root,
    home: path.join(root, "home"),
    data: path.join(root, "data"),
    config: path.join(root, "config"),
    runtime: path.join(root, "runtime"),
  };
  for (const d of [dirs.home, dirs.data, dirs.config, dirs.runtime]) await mkdir(d, { recursive: true, mode: 0o700 });
  dirs.app = path.join(dirs.data, "com.brambold.app");
  if (options.setup) await options.setup(dirs);

  const binary = harnessBinary();
  if (!existsSync(binary)) throw new Error(`The page harness is not built: ${binary}`);
  const child = spawn(binary, ["--port", String(options.port || 0)], {
    env: {
      ...process.env,
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_RUNTIME_DIR: dirs.runtime,
      ...(options.env || {}),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });

  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("The harness did not start in time.\n" + stderr)), 60000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`The harness exited with ${code}.\n${stderr}`)); });
  });
  child.removeAllListeners("exit");
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));

  async function post(route, body) {
    const r = await fetch(url + route, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return r.json();
  }

  return {
    url,
    port: Number(new URL(url).port),
    dirs,
    get stderr() { return stderr; },
    // One command through the real dispatcher: {ok, value} or {ok, error}.
    invoke: (cmd, args = {}, window = "main") => post("/__bridge/invoke", { window, cmd, args }),
    // What the headless platform recorded, and answers it should give next.
    platform: async () => (await fetch(url + "/__bridge/platform")).json(),
    setPlatform: (answers) => post("/__bridge/platform", answers),
    // An event from the native side: to one window, or to every window when window is null.
    emit: (window, event, payload = null) => post("/__bridge/emit", { window, event, payload }),
    // A file drag over a window's page: type "enter" | "over" | "drop" | "leave".
    drop: (window, type, paths = [], position = { x: 0, y: 0 }) =>
      post("/__bridge/drop", { window, type, paths, position }),
    allowAsset: (file) => post("/__bridge/allow-asset", { path: file }),
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
      if (!options.root && !options.keep) await rm(root, { recursive: true, force: true });
    },
  };
}

// Headless Chromium with a fresh profile. Share one across a test file when you open many pages.
// `contextOptions` adds to playwright's context options (a phone's viewport and user agent).
export async function launchBrowser(contextOptions = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "qf-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QUILLFERN_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 1120, height: 760 },
    ...contextOptions,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens one of the harness's pages as the page of `window` ("main", "wheel" or "gallery").
// Page errors and console errors are collected in `errors`. Pass `browser` (from
// launchBrowser) to share one; otherwise the page gets a browser of its own, closed by close().
export async function openPage(harness, pageName = "index.html", options = {}) {
  const window = options.window || "main";
  const own = options.browser ? null : await launchBrowser();
  const browser = options.browser || own;
  const page = await browser.context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  // Pages that show ages ("just now") start their clock where the test's fixtures were stamped,
  // so a slow machine doesn't age them; time then flows as usual.
  if (options.clockAt !== undefined) await page.clock.install({ time: options.clockAt });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  // What the test must see from the page's very first request on (a held answer).
  if (options.beforeLoad) await options.beforeLoad(page);
  const sep = pageName.includes("?") ? "&" : "?";
  await page.goto(`${harness.url}/${pageName.replace(/^\//, "")}${sep}window=${encodeURIComponent(window)}`);
  return {
    page,
    errors,
    async close() {
      await page.close();
      if (own) await own.close();
    },
  };
}
