// The Notes page of the main window: the saved notes by name on the left, the editor on the
// right, fill-ins inserted at the cursor, Save (Ctrl+S) and a Delete that asks for a second click.
import { invoke, listen } from "./filetypes.js";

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

// Text notes only, by name in the locale's order.
export function notesOf(items) {
  return (Array.isArray(items) ? items : [])
    .filter((item) => item && item.kind === "text")
    .sort((a, b) => String(a.name).localeCompare(String(b.name)));
}

export function startNotes() {
  const page = document.getElementById("tab-snippets");
  if (!page || page.dataset.ready) return Promise.resolve();
  page.dataset.ready = "1";
  page.innerHTML = markup;

  const $ = (id) => document.getElementById(id);
  const list = $("sn-list");
  const name = $("sn-name");
  const text = $("sn-text");
  const status = $("sn-status");
  const remove = $("sn-delete");
  let notes = [];
  let selected = null;
  let confirmTimer = 0;

  function resetDelete() {
    clearTimeout(confirmTimer);
    confirmTimer = 0;
    remove.textContent = "Delete";
    remove.classList.remove("armed");
  }

  function render() {
    remove.hidden = selected === null;
    if (selected === null) resetDelete();
    list.replaceChildren(...notes.map((note) => {
      const entry = document.createElement("button");
      entry.className = "sn-entry";
      entry.setAttribute("role", "option");
      entry.dataset.id = String(note.id);
      const isSelected = note.id === selected;
      entry.classList.toggle("selected", isSelected);
      entry.setAttribute("aria-selected", String(isSelected));
      const title = document.createElement("b");
      title.textContent = note.name;
      const line = document.createElement("span");
      line.className = "sn-line";
      line.textContent = firstLine(note.text);
      entry.append(title, line);
      entry.addEventListener("click", () => choose(note));
      return entry;
    }));
    if (notes.length === 0) {
      const empty = document.createElement("p");
      empty.className = "sn-empty";
      empty.textContent = "No notes yet.";
      list.append(empty);
    }
  }

  // Kept copies change the saved items with every copy. While the list can't be seen (the window
  // hidden or another page shown) a change only marks it stale; loads run one at a time, and what
  // comes in meanwhile folds into one more. The promise settles once the list reflects the call.
  let loading = null;
  let again = false;
  let stale = false;
  const seen = () => !document.hidden && !page.hidden;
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
        try {
          notes = notesOf(await invoke("saved_list"));
        } catch {
          continue;  // a list that fails keeps the one shown
        }
        render();
      } while (again);
    })().finally(() => { loading = null; });
    return loading;
  }
  const loadIfStale = () => { if (stale && seen()) load(); };
  document.addEventListener("visibilitychange", loadIfStale);
  document.addEventListener("page-shown", loadIfStale);

  function choose(note) {
    selected = note.id;
    name.value = note.name;
    text.value = note.text;
    status.textContent = "";
    status.classList.remove("error");
    resetDelete();
    render();
    text.focus();
  }

  function clearEditor() {
    selected = null;
    name.value = "";
    text.value = "";
    render();
  }

  async function save() {
    try {
      const id = await invoke("saved_note", { id: selected, name: name.value, text: text.value });
      selected = id;
      status.classList.remove("error");
      status.textContent = "Saved ✓";
      await load();
    } catch (e) {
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
    resetDelete();
    try {
      await invoke("saved_delete", { id });
    } catch (e) {
      status.classList.add("error");
      status.textContent = String(e);
      return;
    }
    clearEditor();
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
  // The first load runs unseen too, so the page opens on its list.
  return load({ always: true });
}
startNotes();
