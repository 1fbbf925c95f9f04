// The clipboard history's, saved items' and reminders' commands over the page harness's real
// HTTP bridge, with the stores read from and written to its data folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile, readFile } from "node:fs/promises";
import path from "node:path";
import { startHarness } from "./harness.mjs";

let harness;

before(async () => {
  harness = await startHarness({
    async setup(dirs) {
      const app = path.join(dirs.data, "com.brambold.app");
      await mkdir(path.join(app, "clipboard"), { recursive: true });
      await writeFile(path.join(app, "clipboard", "history.json"),
        JSON.stringify([{ id: 2, kind: "text", text: "second café", copiedAt: 5, key: 2 },
                        { id: 1, kind: "files", files: ["/tmp/a"], copiedAt: 4, key: 1, pinned: true }]));
      await writeFile(path.join(app, "reminders.json"), "[]");
      await writeFile(path.join(dirs.root, "doc.txt"), "hello");
    },
  });
});

after(async () => {
  await harness?.stop();
});

async function ok(cmd, args = {}, window = "gallery") {
  const answer = await harness.invoke(cmd, args, window);
  assert.equal(answer.ok, true, `${cmd}: ${answer.error}`);
  return answer.value;
}

test("the history lists pinned clips first and deletes and clears for real", async () => {
  const clips = await ok("clip_list");
  assert.deepEqual(clips.map((c) => c.id), [1, 2]);
  assert.equal(clips[1].text, "second café");
  // The list travels as the records' own text: every key in its order, UTF-8 as it stands.
  const sent = await fetch(`${harness.url}/__bridge/invoke`, {
    method: "POST", body: JSON.stringify({ window: "gallery", cmd: "clip_list", args: {} }),
  });
  assert.equal(await sent.text(), '{"ok":true,"value":[' +
    '{"id":1,"kind":"files","text":"","files":["/tmp/a"],"image":null,"thumb":null,"size":null,"source":null,"copiedAt":4,"pinned":true,"key":1},' +
    '{"id":2,"kind":"text","text":"second café","files":[],"image":null,"thumb":null,"size":null,"source":null,"copiedAt":5,"pinned":false,"key":2}]}');
  await ok("clip_clear");
  assert.deepEqual((await ok("clip_list")).map((c) => c.id), [1]);
  await ok("clip_delete", { id: 1 });
  assert.deepEqual(await ok("clip_list"), []);
  const file = await readFile(path.join(harness.dirs.app, "clipboard", "history.json"), "utf8");
  assert.equal(file, "[]");
});

test("saving a file from the wheel, listing and deleting saved items", async () => {
  const doc = path.join(harness.dirs.root, "doc.txt");
  const run = await ok("run_choice", { id: "act:save", paths: [doc] }, "main");
  assert.equal(run.message, "Saved 1 item to the gallery (Alt+V).");
  const items = await ok("saved_list");
  assert.deepEqual(items.map((i) => [i.id, i.kind, i.name]),
    [[3, "file", "doc.txt"], [2, "text", "Example: today's date"], [1, "text", "Example: thanks"]]);
  assert.deepEqual(items[0].size, [5, 0]);
  await ok("saved_delete", { id: 3 });
  assert.equal((await ok("saved_list")).length, 2);
  const events = (await harness.platform()).events.filter((e) => e.event === "saved-changed");
  assert.equal(events.length, 2);
});

test("reminders are put, listed, snoozed and done, with their sentences", async () => {
  const due = Math.floor(Date.now() / 1000) + 3600;
  const id = await ok("reminders_put", { id: null, text: "  stretch  ", due });
  assert.equal(id, 1);
  for (const [args, error] of [
    [{ id: null, text: "   ", due }, "Type what to remind you about"],
    [{ id: null, text: "x".repeat(501), due }, "That's a bit long for a reminder"],
    [{ id: null, text: "x", due: 0 }, "Pick a time"],
  ]) {
    const answer = await harness.invoke("reminders_put", args, "gallery");
    assert.deepEqual(answer, { ok: false, error });
  }
  assert.deepEqual(await ok("reminders_list"), [{ id: 1, text: "stretch", due, fired: false }]);
  await ok("reminders_snooze", { id: 1, minutes: 10 });
  const [snoozed] = await ok("reminders_list");
  assert.ok(snoozed.due <= Math.floor(Date.now() / 1000) + 600 && snoozed.due > due - 3600);
  assert.deepEqual(await harness.invoke("reminders_snooze", { id: 5, minutes: 1 }, "gallery"),
    { ok: false, error: "That reminder is gone" });
  await ok("reminders_done", { id: 1 });
  assert.deepEqual(await ok("reminders_list"), []);
  const file = await readFile(path.join(harness.dirs.app, "reminders.json"), "utf8");
  assert.equal(file, "[]");
});
