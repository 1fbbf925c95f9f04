// The Shortcuts page: the two built-in keys, the user's own shortcuts with a three-step editor
// and a key recorder, and the sidebar's rows of custom shortcuts. Everything shown comes from
// shortcuts_get; every change sends the whole new list through shortcuts_save.
import { invoke, openDialog, dialogPaths } from "./filetypes.js";

const $ = (id) => document.getElementById(id);

// Open targets offered as chips.
export const chips = [
  ["quillfern:chats", "Chats"],
  ["quillfern:share", "Share"],
  ["quillfern:gallery", "The gallery (Alt+V)"],
  ["quillfern:home", "Quillfern's Home"],
];

const kinds = [
  ["action", "Change files", "Any option from the wheel, straight away", "var(--photo)"],
  ["open", "Open something", "An app, file, folder, website or Quillfern page", "var(--video)"],
  ["paste", "Type a note", "Paste one of your notes into any app", "var(--text-c)"],
];

const kindColour = { action: "var(--photo)", paste: "var(--text-c)", open: "var(--video)" };

const state = {
  reply: null, // the last shortcuts_get answer
  edit: null, // the record being edited
  editingId: null, // its id when an existing record is changed
  search: "",
  error: "",
  stopListening: null, // set while the recorder listens
};

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(className, text, onClick) {
  const b = el("button", className, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

// ---- words ----------------------------------------------------------------------------------

// "ctrl+shift+KeyC" -> ["Ctrl", "Shift", "C"].
export function keyParts(keys) {
  return String(keys).split("+").map((raw) => {
    let part = raw.trim();
    if (part.startsWith("Key")) part = part.slice(3);
    else if (part.startsWith("Digit")) part = part.slice(5);
    const lower = part.toLowerCase();
    if (lower === "alt") return "Alt";
    if (lower === "ctrl" || lower === "control") return "Ctrl";
    if (lower === "shift") return "Shift";
    if (lower === "super") return "Win";
    return part.length === 1 ? part.toUpperCase() : part;
  });
}

function keyCaps(keys) {
  const box = el("span", "sc-caps");
  keyParts(keys).forEach((part, i) => {
    if (i > 0) box.append(el("span", "sc-plus", "+"));
    box.append(el("kbd", "", part));
  });
  return box;
}

function chipName(target) {
  const chip = chips.find(([t]) => t === target);
  return chip ? chip[1] : null;
}

export function describe(record, reply) {
  if (record.kind === "action") {
    const action = (reply?.actions || []).find((a) => a.id === record.target);
    return `Does ${action ? action.path : record.target} to the files selected in the file manager`;
  }
  if (record.kind === "paste") {
    const note = (reply?.notes || []).find((n) => String(n.id) === record.target);
    return `Types your note "${note ? note.name : "?"}"`;
  }
  return `Opens ${chipName(record.target) ?? record.target}`;
}

// The label an open target typed or chosen gets: "Open " and its last part.
export function openLabel(target) {
  if (!target) return "";
  const bare = target.replace(/^https?:\/\//, "");
  const parts = bare.split(/[\\/]/).filter((p) => p !== "");
  return `Open ${parts.length ? parts[parts.length - 1] : target}`;
}

// ---- loading and drawing --------------------------------------------------------------------

export async function loadShortcuts() {
  let reply;
  try {
    reply = await invoke("shortcuts_get");
  } catch {
    return;
  }
  state.reply = reply;
  drawPage();
  drawSidebar();
}

function row(keys, label, line, colour, buttons) {
  const r = el("div", "sc-row");
  r.style.setProperty("--row", colour);
  const words = el("div", "sc-words");
  words.append(el("b", "sc-label", label), el("span", "sc-line", line));
  r.append(keyCaps(keys), words);
  if (buttons) r.append(buttons);
  return r;
}

function card(title, action) {
  const section = el("section", "card glass sc-card");
  const head = el("div", "sc-head");
  head.append(el("h4", "", title), action);
  section.append(head);
  return section;
}

function drawPage() {
  const page = $("tab-shortcuts");
  const reply = state.reply;
  const header = el("header");
  header.append(el("h1", "", "Shortcuts"),
    el("p", "lead", "One key for whatever you need. Two come built in; make your own for anything else."));

  const settingsButton = button("pill small", "Change in Settings", () => {
    document.querySelector('.tab[data-tab="settings"]').click();
  });
  settingsButton.id = "sc-settings";
  const builtIn = card("Built in", settingsButton);
  builtIn.id = "sc-builtin";
  builtIn.append(
    row(reply.wheelKey, "The wheel", "Hold on files in the file manager to change them", "var(--photo)"),
    row(reply.galleryKey, "The gallery", "Everything you copied, your notes and reminders", "var(--text-c)"));

  const newButton = button("pill small accent", "+ New shortcut", () => {
    openEditor({ id: `sc-${Date.now().toString(36)}`, keys: "", kind: "action", target: "", label: "" }, null);
  });
  newButton.id = "sc-new";
  const yours = card("Yours", newButton);
  yours.id = "sc-yours";
  const editor = el("div", "sc-editor");
  editor.id = "sc-editor";
  const list = el("div", "sc-list");
  list.id = "sc-list";
  if (reply.list.length === 0) list.append(el("p", "muted sc-empty", "None yet. Make one with + New shortcut."));
  for (const record of reply.list) {
    const buttons = el("div", "sc-buttons");
    buttons.append(
      button("pill small", "Change", () => openEditor({ ...record }, record.id)),
      button("pill small", "Delete", () => deleteRecord(record)));
    list.append(row(record.keys, record.label, describe(record, reply), kindColour[record.kind] || "var(--video)", buttons));
  }
  yours.append(editor, list);

  const status = el("p", "sc-status");
  status.id = "sc-status";
  status.hidden = true;
  page.replaceChildren(header, builtIn, yours, status);
  drawEditor();
}

function drawSidebar() {
  const side = $("side-custom");
  if (!side) return;
  const rows = state.reply.list.slice(0, 4).map((record) => {
    const r = el("div", "key-row");
    r.title = describe(record, state.reply);
    r.append(el("kbd", "", keyParts(record.keys).join("+")),
      el("span", "", record.label.replace(/^Open /, "").toLowerCase()));
    return r;
  });
  side.replaceChildren(...rows);
}

// ---- editor ---------------------------------------------------------------------------------

function openEditor(copy, editingId) {
  stopListening();
  state.edit = copy;
  state.editingId = editingId;
  state.search = "";
  state.error = "";
  drawEditor();
  $("sc-editor").scrollIntoView({ block: "nearest" });
}

function closeEditor() {
  stopListening();
  state.edit = null;
  state.editingId = null;
  state.error = "";
  drawEditor();
}

function step(number, title) {
  const s = el("div", "sc-step");
  const head = el("div", "sc-step-head");
  head.append(el("span", "sc-step-no", String(number)), el("b", "", title));
  s.append(head);
  return s;
}

function setError(text) {
  state.error = text;
  const line = $("sc-error");
  if (line) line.textContent = text;
}

function drawEditor() {
  const box = $("sc-editor");
  if (!box) return;
  const edit = state.edit;
  box.hidden = !edit;
  if (!edit) {
    box.replaceChildren();
    return;
  }
  const title = el("h4", "sc-editor-title", state.editingId === null ? "New shortcut" : "Change shortcut");

  const one = step(1, "What should it do?");
  const kindRow = el("div", "sc-kinds");
  for (const [kind, name, line, colour] of kinds) {
    const b = button("sc-kind", "", () => {
      if (edit.kind !== kind) {
        edit.kind = kind;
        edit.target = "";
        edit.label = "";
      }
      drawEditor();
    });
    b.dataset.kind = kind;
    b.style.setProperty("--row", colour);
    b.classList.toggle("chosen", edit.kind === kind);
    b.append(el("b", "", name), el("small", "", line));
    kindRow.append(b);
  }
  one.append(kindRow);

  const two = step(2, edit.kind === "action" ? "Which change?" : edit.kind === "open" ? "Open what?" : "Which note?");
  two.append(edit.kind === "action" ? actionPicker(edit) : edit.kind === "open" ? openPicker(edit) : notePicker(edit));

  const three = step(3, "Press the keys you want");
  const recorder = button("sc-recorder", "", startListening);
  recorder.id = "sc-recorder";
  showKeys(recorder);
  const name = el("input", "sc-name");
  name.id = "sc-name";
  name.placeholder = "Name, e.g. Photos to JPG";
  name.value = edit.label;
  name.addEventListener("input", () => {
    edit.label = name.value;
  });
  const keysRow = el("div", "sc-keys-row");
  keysRow.append(recorder, name);
  three.append(keysRow);

  const error = el("p", "sc-error", state.error);
  error.id = "sc-error";
  const foot = el("div", "sc-foot");
  const save = button("primary", state.editingId === null ? "Make shortcut" : "Save", saveEdit);
  save.id = "sc-save";
  const cancel = button("pill", "Cancel", closeEditor);
  cancel.id = "sc-cancel";
  foot.append(error, cancel, save);
  box.replaceChildren(title, one, two, three, foot);
}

function mark(b, chosen) {
  b.classList.toggle("chosen", chosen);
  return b;
}

function actionPicker(edit) {
  const wrap = el("div", "sc-pick");
  const search = el("input", "sc-search");
  search.id = "sc-search";
  search.placeholder = "Search, e.g. JPG, shrink, zip, merge…";
  search.value = state.search;
  const list = el("div", "sc-actions");
  list.id = "sc-actions";
  const fill = () => {
    const wanted = state.search.toLowerCase();
    const buttons = state.reply.actions
      .filter((a) => a.path.toLowerCase().includes(wanted))
      .map((a) => mark(button("sc-option", a.path, () => {
        edit.target = a.id;
        edit.label = a.path.split(" → ").slice(-2).join(" ");
        drawEditor();
      }), a.id === edit.target));
    list.replaceChildren(...buttons);
  };
  search.addEventListener("input", () => {
    state.search = search.value;
    fill();
  });
  fill();
  wrap.append(search, list);
  return wrap;
}

function openPicker(edit) {
  const wrap = el("div", "sc-pick");
  const chipRow = el("div", "sc-chips");
  for (const [target, name] of chips) {
    chipRow.append(mark(button("sc-option sc-chip", name, () => {
      edit.target = target;
      edit.label = `Open ${name.replace(/\s*\([^)]*\)$/, "")}`;
      drawEditor();
    }), edit.target === target));
  }
  const field = el("input", "sc-target");
  field.id = "sc-target";
  field.placeholder = "Or a website, file, folder or app, e.g. https://… or /home/you/…";
  field.value = edit.target.startsWith("quillfern:") ? "" : edit.target;
  field.addEventListener("input", () => {
    edit.target = field.value.trim();
    edit.label = openLabel(edit.target);
    $("sc-name").value = edit.label;
    for (const chip of chipRow.children) chip.classList.remove("chosen");
  });
  const choose = async (options) => {
    let paths = [];
    try {
      paths = dialogPaths(await openDialog(options));
    } catch {
      return;
    }
    if (!paths.length) return;
    edit.target = paths[0];
    edit.label = openLabel(paths[0]);
    drawEditor();
  };
  const buttons = el("div", "sc-dialogs");
  buttons.append(
    button("pill small", "Choose a file or app…", () => choose({ multiple: false })),
    button("pill small", "Choose a folder…", () => choose({ directory: true })));
  wrap.append(chipRow, field, buttons);
  return wrap;
}

function notePicker(edit) {
  const notes = state.reply.notes;
  if (!notes.length) {
    return el("p", "muted", "You have no notes yet. Make one on the Notes page or with + Note in the gallery (Alt+V).");
  }
  const list = el("div", "sc-actions");
  for (const note of notes) {
    const name = note.name || "Untitled note";
    list.append(mark(button("sc-option", name, () => {
      edit.target = String(note.id);
      edit.label = `Type "${note.name}"`;
      drawEditor();
    }), String(note.id) === edit.target));
  }
  return list;
}

// ---- key recorder ---------------------------------------------------------------------------

function showKeys(recorder) {
  recorder.classList.remove("listening");
  if (state.edit.keys) recorder.replaceChildren(keyCaps(state.edit.keys));
  else recorder.replaceChildren(el("span", "muted", "Click, then press your keys"));
}

const modifierKeys = ["Control", "Alt", "Shift", "Meta"];

function startListening() {
  stopListening();
  const recorder = $("sc-recorder");
  recorder.classList.add("listening");
  recorder.replaceChildren(el("span", "", "Press the keys now… (Esc to stop)"));
  const onKey = (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape") {
      stopListening();
      return;
    }
    const held = [];
    if (e.ctrlKey) held.push("ctrl");
    if (e.altKey) held.push("alt");
    if (e.shiftKey) held.push("shift");
    if (e.metaKey) held.push("super");
    if (modifierKeys.includes(e.key)) {
      recorder.replaceChildren(el("span", "", held.length
        ? `${held.map((m) => keyParts(m)[0]).join(" + ")} + …`
        : "Press the keys now…"));
      return;
    }
    if (held.length) {
      state.edit.keys = [...held, e.code].join("+");
      setError("");
      stopListening();
      return;
    }
    setError("Hold Ctrl, Alt, Shift or Win with it, so it doesn't get in the way of typing.");
  };
  window.addEventListener("keydown", onKey, true);
  state.stopListening = () => window.removeEventListener("keydown", onKey, true);
}

function stopListening() {
  if (!state.stopListening) return;
  state.stopListening();
  state.stopListening = null;
  const recorder = $("sc-recorder");
  if (recorder && state.edit) showKeys(recorder);
}

// ---- saving ---------------------------------------------------------------------------------

async function saveList(list) {
  await invoke("shortcuts_save", { list });
}

async function saveEdit() {
  const edit = state.edit;
  if (!edit.target) {
    setError("Choose what it should do (step 2).");
    return;
  }
  if (!edit.keys) {
    setError("Press the keys you want (step 3).");
    return;
  }
  const record = { ...edit, label: edit.label.trim() || describe(edit, state.reply) };
  const list = state.editingId === null
    ? [...state.reply.list, record]
    : state.reply.list.map((r) => (r.id === state.editingId ? record : r));
  try {
    await saveList(list);
  } catch (e) {
    setError(String(e));
    return;
  }
  closeEditor();
  await loadShortcuts();
}

// A failed delete has no editor to speak in: it is told in the page's status line.
async function deleteRecord(record) {
  const status = $("sc-status");
  try {
    await saveList(state.reply.list.filter((r) => r !== record));
  } catch (e) {
    status.textContent = String(e);
    status.hidden = false;
    return;
  }
  closeEditor();
  await loadShortcuts();
}

export function startShortcuts() {
  document.addEventListener("page-shown", (e) => {
    if (e.detail === "shortcuts") loadShortcuts();
  });
  return loadShortcuts();
}

startShortcuts();
