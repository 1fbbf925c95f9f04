// What the main window's page tests share: one harness and one browser per test file, pages
// that are closed (and checked for page errors) after each test, and waiting on the native side.
import { before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startHarness, launchBrowser, openPage } from "./harness.mjs";

// Registers the file's hooks; `setup(dirs)` writes store files before the program starts.
// The returned session's harness is set once the file's tests begin.
export function mainPageSession(setup) {
  const session = { harness: null, browser: null };
  const opened = [];

  before(async () => {
    session.harness = await startHarness({ setup });
    session.browser = await launchBrowser();
  });

  afterEach(async () => {
    for (const handle of opened.splice(0)) {
      assert.deepEqual(handle.errors, [], "the page reported no error");
      await handle.close();
    }
  });

  after(async () => {
    await session.browser?.close();
    await session.harness?.stop();
  });

  // Opens index.html as the main window's page (or `options.page` as `options.window`'s);
  // `clock` installs a fake clock before the page's scripts run, `colorScheme` picks light or dark.
  session.open = async (options = {}) => {
    const handle = await openPage(session.harness, options.page || "index.html",
                                  { browser: session.browser, window: options.window || "main",
                                    beforeLoad: options.beforeLoad });
    opened.push(handle);
    const { page } = handle;
    if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
    if (options.clock) {
      await page.clock.install();
      await page.reload();
    }
    // Events sent before the page's event stream is open would be lost; listening resolves once
    // it is.
    await page.evaluate(() => window.__QF__.listen("page-test-ready", () => {}));
    return page;
  };

  // A command's value through the real dispatcher; a refusal fails the test.
  session.value = async (cmd, args) => {
    const answer = await session.harness.invoke(cmd, args);
    assert.equal(answer.ok, true, answer.error);
    return answer.value;
  };

  return session;
}

// Waits until `probe` answers something truthy (a condition on the native side), for as long
// as a busy machine may take.
export async function until(probe, what) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Holds the page's first answer to `cmd` (of the page's loads, once) until released; the command
// itself runs at once, so the answer is what the stores held when it was asked.
export async function holdAnswer(page, cmd) {
  let release;
  let heard;
  const released = new Promise((r) => { release = r; });
  const asked = new Promise((r) => { heard = r; });
  let held = null;
  await page.route("**/__bridge/invoke", async (route) => {
    if (held || route.request().postDataJSON().cmd !== cmd) return route.fallback();
    held = route.fetch();
    heard();
    const response = await held;
    await released;
    await route.fulfill({ response });
  });
  // Releasing answers a promise of the answer's landing in the page, which a caller may leave.
  const land = () => {
    const landed = page.waitForEvent("requestfinished", { predicate: (r) => r.url().endsWith("/__bridge/invoke") && r.postDataJSON().cmd === cmd, timeout: 60000 });
    landed.catch(() => {});
    release();
    return landed;
  };
  return { heard: asked, release: land };
}
