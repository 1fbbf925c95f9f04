// The Notes page of the main window: the saved notes by name on the left, the editor on the
// right, fill-ins inserted at the cursor, Save (Ctrl+S) and a Delete that asks for a second click.
import { invoke, listen } from "./filetypes.js";
import { Slices, shownRange } from "./slices.js";
import { fillKeyCaps } from "./shell.js";

const markup = `
  <header>
    <h1>Notes &amp; snippets</h1>
    <p class="lead">Text you paste often. They're in the gallery (<kbd class="gallery-key">Alt+V</kbd>) under Saved; fill-ins are replaced when you paste.</p>
  </header>
  <div class="sn-columns">
    <aside class="sn-side">
      <button class="pill" id="sn-new">+ New note</button>
      <div class="sn-list glass" id="sn-list" role="listbox" aria-label="Notes"></div>
    </aside>
    <section class="sn-editor card glass">
      <label class="sn-field">Name
        <input id="sn-name" type="text" placeholder="e.g. Home address" autocomplete="off">
      </label>
      <label class="sn-field">Text
        <textarea id="sn-text" rows="9" placeholder="What gets pasted…" spellcheck="false"></textarea>
      </label>
      <div class="sn-insert" id="sn-insert">
        <span>Insert:</span>
        <button class="choice" data-token="{date}">date</button>
        <button class="choice" data-token="{isodate}">2026-11-23</button>
        <button class="choice" data-token="{time}">time</button>
        <button class="choice" data-token="{weekday}">weekday</button>
        <button class="choice" data-token="{clipboard}">last copied</button>
      </div>
      <div class="sn-actions">
        <button class="link danger" id="sn-delete" hidden>Delete</button>
        <span class="sn-status" id="sn-status" role="status"></span>
        <button class="primary" id="sn-save">Save</button>
      </div>
    </section>
  </div>`;

const CONFIRM_MS = 3000;

// The text up to its first line feed, a carriage return before it dropped.
export function firstLine(text) {
  const line = String(text).split("\n")[0];
  return line.endsWith("\r") ? line.slice(0, -1) : line;
}

// One entry's height and the distance between two: the list draws only the entries in and
// near its view, as a year of kept copies makes tens of thousands of notes.
const ROW = 50;
const PITCH = ROW + 2;
const SPARE = 8;
const SLICE = 100;

export function startNotes() {
  const page = document.getElementById("tab-snippets");
  if (!page || page.dataset.ready) return Promise.resolve();
  page.dataset.ready = "1";
  page.innerHTML = markup;
  fillKeyCaps(page);

  const $ = (id) => document.getElementById(id);
  const list = $("sn-list");
  const name = $("sn-name");
  const text = $("sn-text");
  const status = $("sn-status");
  const remove = $("sn-delete");
  const rows = document.createElement("div");
  rows.className = "sn-rows";
  const empty = document.createElement("p");
  empty.className = "sn-empty";
  empty.textContent = "No notes yet.";
  empty.hidden = true;
  list.append(rows, empty);

  const slices = new Slices(SLICE);
  let notes = [];     // as long as the notes, with holes where no slice came yet
  let selected = null;
  // Counts what the editor holds: a save's answer names the note only if nothing else was
  // chosen or started meanwhile, so that what is typed next never goes to another note.
  let editing = 0;
  let confirmTimer = 0;
  let drawn = new Map();  // id -> entry

  function resetDelete() {
    clearTimeout(confirmTimer);
    confirmTimer = 0;
    remove.textContent = "Delete";
    remove.classList.remove("armed");
  }

  function shown() {
    return shownRange({ scroll: list.scrollTop, view: list.clientHeight || 600, offset: rows.offsetTop,
                        pitch: PITCH, count: notes.length, spare: SPARE });
  }

  function entryFor(note) {
    const entry = document.createElement("button");
    entry.className = "sn-entry";
    entry.setAttribute("role", "option");
    const title = document.createElement("b");
    const line = document.createElement("span");
    line.className = "sn-line";
    entry.append(title, line);
    entry.addEventListener("click", () => { if (entry.note) choose(entry.note); });
    return entry;
  }

  // Sets only what differs, so that an entry whose note didn't change isn't touched.
  function fill(entry, note, i) {
    entry.note = note;
    const id = String(note.id);
    if (entry.dataset.id !== id) entry.dataset.id = id;
    const top = `${i * PITCH}px`;
    if (entry.style.top !== top) entry.style.top = top;
    const [title, line] = entry.children;
    if (title.textContent !== note.name) title.textContent = note.name;
    const first = firstLine(note.text);
    if (line.textContent !== first) line.textContent = first;
    mark(entry);
  }

  function mark(entry) {
    const isSelected = entry.note.id === selected;
    if (entry.classList.contains("selected") !== isSelected) {
      entry.classList.toggle("selected", isSelected);
      entry.setAttribute("aria-selected", String(isSelected));
    }
  }

  // Draws the entries in view in the list's order: entries whose note is unchanged stay as they
  // are, the others are filled or made; slices not yet here are asked for.
  function draw() {
    const height = `${notes.length * PITCH}px`;
    if (rows.style.height !== height) rows.style.height = height;
    if (empty.hidden !== notes.length > 0) empty.hidden = notes.length > 0;
    const { first, last } = shown();
    const wanted = [];
    const keep = new Map();
    for (let i = first; i <= last; i++) {
      const note = notes[i];
      if (!note) {
        want(i);
        continue;
      }
      const entry = drawn.get(note.id) || keep.get(note.id) || entryFor(note);
      drawn.delete(note.id);
      keep.set(note.id, entry);
      fill(entry, note, i);
      wanted.push(entry);
    }
    for (const entry of drawn.values()) entry.remove();
    drawn = keep;
    let at = rows.firstChild;
    for (const entry of wanted) {
      if (entry === at) at = at.nextSibling;
      else rows.insertBefore(entry, at);
    }
  }

  function want(i) {
    const asked = slices.want(i);
    if (!asked) return;
    const held = notes;
    asked.then((slice) => {
      if (!slice || notes !== held) return;
      if (slices.changed(slice)) return load({ always: true });
      Slices.fill(notes, slice);
      draw();
    });
  }

  let drawQueued = false;
  list.addEventListener("scroll", () => {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(() => {
      drawQueued = false;
      draw();
    });
  });

  // Kept copies change the saved items with every copy. While the list can't be seen (the window
  // hidden or another page shown) a change only marks it stale; loads run one at a time, and what
  // comes in meanwhile folds into one more. A load asks only for the slices in view, and draws
  // nothing where their notes didn't change. The promise settles once the list reflects the call.
  let loading = null;
  let again = false;
  let stale = false;
  const seen = () => !document.hidden && !page.hidden;
  const ask = (from, count) => invoke("saved_notes", { from, count });
  function load({ always = false } = {}) {
    if (!always && !seen()) {
      stale = true;
      return Promise.resolve();
    }
    stale = false;
    if (loading) {
      again = true;
      return loading;
    }
    loading = (async () => {
      do {
        again = false;
        const { first, last } = shown();
        try {
          notes = await slices.load(ask, first, Math.max(first, last));
        } catch {
          continue;  // a list that fails keeps the one shown
        }
        draw();
      } while (again);
    })().finally(() => { loading = null; });
    return loading;
  }
  const loadIfStale = () => { if (stale && seen()) load(); };
  document.addEventListener("visibilitychange", loadIfStale);
  document.addEventListener("page-shown", loadIfStale);

  function markAll() {
    remove.hidden = selected === null;
    if (selected === null) resetDelete();
    for (const entry of drawn.values()) mark(entry);
  }

  function choose(note) {
    editing++;
    selected = note.id;
    name.value = note.name;
    text.value = note.text;
    status.textContent = "";
    status.classList.remove("error");
    resetDelete();
    markAll();
    text.focus();
  }

  function clearEditor() {
    editing++;
    selected = null;
    name.value = "";
    text.value = "";
    markAll();
  }

  // Save answers before the list is written; a write that then fails is told by its own event,
  // and stays shown when it was heard before the answer.
  let writeFailures = 0;
  function writeFailed(sentence) {
    writeFailures++;
    status.classList.add("error");
    status.textContent = String(sentence);
  }

  async function save() {
    const asked = editing;
    const failures = writeFailures;
    try {
      const id = await invoke("saved_note", { id: selected, name: name.value, text: text.value });
      if (asked !== editing) return;  // another note is in the editor now
      selected = id;
      if (writeFailures === failures) {
        status.classList.remove("error");
        status.textContent = "Saved ✓";
      }
      markAll();
      await load();
    } catch (e) {
      if (asked !== editing) return;
      status.classList.add("error");
      status.textContent = String(e);
    }
  }

  $("sn-new").addEventListener("click", () => {
    clearEditor();
    status.textContent = "";
    name.focus();
  });
  $("sn-save").addEventListener("click", save);
  text.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "s") {
      e.preventDefault();
      save();
    }
  });
  remove.addEventListener("click", async () => {
    if (selected === null) return;
    if (!confirmTimer) {
      remove.textContent = "Click again to delete";
      remove.classList.add("armed");
      confirmTimer = setTimeout(resetDelete, CONFIRM_MS);
      return;
    }
    const id = selected;
    const asked = editing;
    resetDelete();
    try {
      await invoke("saved_delete", { id });
    } catch (e) {
      if (asked !== editing) return;
      status.classList.add("error");
      status.textContent = String(e);
      return;
    }
    // A note chosen or started meanwhile stays in the editor.
    if (asked === editing) clearEditor();
    await load();
  });
  for (const button of $("sn-insert").querySelectorAll("button[data-token]")) {
    button.addEventListener("click", () => {
      const token = button.dataset.token;
      text.setRangeText(token, text.selectionStart, text.selectionEnd, "end");
      text.focus();
    });
  }

  listen("saved-changed", () => load()).catch(() => {});
  listen("saved-write-failed", writeFailed).catch(() => {});
  // The first load runs unseen too, so the page opens on its list.
  return load({ always: true });
}
startNotes();
