// The Chats page: chats as tiles that open in windows of their own, the catalog and custom
// addresses, workspaces, a to-do list, unread counts and the files waiting to be dragged in.
import { invoke, listen, fileKind, kindColor, showAlert, el } from "./filetypes.js";

const state = {
  config: { services: [], workspaces: [], workspace: null, current: null, todos: [], showTodos: false },
  catalog: [],
  unread: {},
  newerUnread: null,  // counts heard while chats_get is answering
  saves: 0,  // changes sent so far
  pending: [],
  pendingChanges: 0,  // waiting lists heard or cleared so far
  panelMode: "none",
  shown: false,
};

const $ = (id) => document.getElementById(id);

function button(className, text, onClick, title) {
  const b = el("button", className, text);
  if (title) b.title = title;
  b.addEventListener("click", onClick);
  return b;
}

// ---- derived values -------------------------------------------------------------------------

function shownWorkspace() {
  const { workspaces, workspace } = state.config;
  return workspaces.find((w) => w.id === workspace) || null;
}

export function visibleChats(config) {
  const ws = config.workspaces.find((w) => w.id === config.workspace);
  return ws ? config.services.filter((s) => ws.services.includes(s.id)) : config.services.slice();
}

function shownChat() {
  const visible = visibleChats(state.config);
  return visible.find((s) => s.id === state.config.current) || visible[0] || null;
}

export function initials(name) {
  const trimmed = String(name).trim();
  const words = trimmed.split(/\s+/).filter(Boolean);
  const letters = words.length >= 2 ? [...words[0]][0] + [...words[1]][0] : [...trimmed].slice(0, 2).join("");
  return [...letters.toUpperCase()].slice(0, 2).join("");
}

export function makeId(word) {
  const base = String(word).replace(/[^A-Za-z0-9]/g, "").toLowerCase() || "x";
  return `${base}-${Math.random().toString(36).split(".")[1]?.slice(0, 6) || ""}`;
}

function countText(n) {
  return n > 99 ? "99+" : String(n);
}

function unreadOf(id) {
  return Number(state.unread[id]) || 0;
}

function baseName(path) {
  return String(path).split(/[\\/]/).pop();
}

// An address typed without its scheme is taken as https.
function withScheme(address) {
  return address.startsWith("http://") || address.startsWith("https://") ? address : `https://${address}`;
}

// ---- commands -------------------------------------------------------------------------------

async function saveConfig() {
  ++state.saves;
  try {
    await invoke("chats_save", { config: state.config });
  } catch (e) {
    showAlert(e);
  }
}

async function loadChats() {
  // Counts that arrive while the answer is on its way are newer than the answer's.
  const newer = {};
  state.newerUnread = newer;
  // Likewise a change the user made meanwhile: the answer's configuration is older than it.
  const saves = state.saves;
  // And a waiting list heard or cleared meanwhile.
  const pendingChanges = state.pendingChanges;
  try {
    const reply = await invoke("chats_get");
    if (state.saves === saves) state.config = reply.config;
    state.catalog = reply.catalog;
    state.unread = { ...reply.unread, ...newer };
    if (state.pendingChanges === pendingChanges) state.pending = reply.pending;
  } catch {
    // Keep what the page had; the next showing tries again.
  }
  renderChats();
}

async function openChat(chat) {
  try {
    await invoke("chats_show", { id: chat.id });
  } catch (e) {
    state.panelMode = "edit";
    renderChats();
    $("chat-panel").prepend(el("p", "bad", String(e)));
  }
}

function addChat(kind, name, url) {
  const id = makeId(kind);
  state.config.services.push({ id, kind, name, url });
  const ws = shownWorkspace();
  if (ws) ws.services.push(id);
  state.config.current = id;
  state.panelMode = "none";
  saveConfig().then(renderChats);
}

// ---- drawing ----------------------------------------------------------------------------------

function renderWorkspaces() {
  const bar = $("ws");
  bar.replaceChildren();
  const { workspaces, workspace } = state.config;
  const sumOf = (ids) => ids.reduce((n, id) => n + unreadOf(id), 0);
  const entries = [{ id: null, name: "All", sum: sumOf(state.config.services.map((s) => s.id)) }];
  for (const w of workspaces) entries.push({ id: w.id, name: w.name, sum: sumOf(w.services) });
  const known = workspaces.some((w) => w.id === workspace);
  for (const entry of entries) {
    const label = entry.sum > 0 ? `${entry.name} · ${entry.sum}` : entry.name;
    const b = button("pill small", label, () => {
      state.config.workspace = entry.id;
      state.panelMode = "none";
      saveConfig();
      renderChats();
    });
    if (entry.id === workspace && (entry.id === null || known)) b.classList.add("on");
    bar.appendChild(b);
  }
  bar.appendChild(button("pill small", "+", () => {
    state.panelMode = "workspaces";
    renderChats();
  }, "Make or change workspaces"));
}

function renderRail() {
  const rail = $("rail");
  rail.replaceChildren();
  const shown = shownChat();
  for (const chat of visibleChats(state.config)) {
    const tile = button("chat-tile", initials(chat.name), () => {
      state.config.current = chat.id;
      state.panelMode = "none";
      saveConfig();
      renderChats();
      openChat(chat);
    }, chat.name);
    if (shown && chat.id === shown.id && state.panelMode === "none") tile.classList.add("on");
    const n = unreadOf(chat.id);
    if (n > 0) tile.appendChild(el("span", "count", countText(n)));
    rail.appendChild(tile);
  }
  rail.appendChild(button("chat-tile add", "+", () => {
    state.panelMode = "add";
    renderChats();
  }, "Add a chat"));
}

function renderTodos() {
  const { todos, showTodos } = state.config;
  $("todos").hidden = !showTodos;
  $("todo-toggle").classList.toggle("on", showTodos);
  const open = todos.filter((t) => !t.done).length;
  $("todo-count").textContent = open > 0 ? String(open) : "";
  const list = $("todo-list");
  list.replaceChildren();
  for (const todo of todos) {
    const row = el("label", todo.done ? "todo done" : "todo");
    const box = el("input");
    box.type = "checkbox";
    box.checked = todo.done;
    box.addEventListener("change", () => {
      todo.done = box.checked;
      saveConfig();
      renderTodos();
    });
    const remove = button("link", "×", (e) => {
      e.preventDefault();
      state.config.todos = state.config.todos.filter((t) => t !== todo);
      saveConfig();
      renderTodos();
    }, "Delete");
    row.append(box, el("span", "todo-text", todo.text), remove);
    list.appendChild(row);
  }
  if (todos.length === 0) list.appendChild(el("p", "muted small", "Nothing to do. Add something above."));
  $("todo-clear").hidden = !todos.some((t) => t.done);
}

function renderSendTray() {
  $("send-tray").hidden = state.pending.length === 0;
  const box = $("send-files");
  box.replaceChildren();
  for (const path of state.pending) {
    const chip = el("span", "chip draggable");
    chip.title = "Drag into a chat";
    chip.style.setProperty("--fc", kindColor(fileKind(path)));
    chip.append(el("i", "swatch"), el("span", "chip-name", baseName(path)));
    chip.addEventListener("mousedown", (e) => {
      e.preventDefault();
      invoke("chats_drag", { path }).catch(() => {});
    });
    box.appendChild(chip);
  }
}

function renderBadge() {
  const sum = Object.values(state.unread).reduce((n, v) => n + (Number(v) || 0), 0);
  const badge = $("chats-badge");
  badge.hidden = sum === 0;
  badge.textContent = sum === 0 ? "" : countText(sum);
}

function chatCard(panel) {
  const chat = shownChat();
  if (!chat) {
    panel.appendChild(el("p", "muted", "Pick a chat on the left."));
    return;
  }
  const n = unreadOf(chat.id);
  panel.append(
    el("div", "chat-tile big on", initials(chat.name)),
    el("h2", "", chat.name),
    el("p", "muted", n > 0 ? `${n} unread` : "Nothing new."),
    button("primary", `Open ${chat.name}`, () => openChat(chat)),
    el("p", "muted small", "Chats open in their own window, so you can put them next to your work. " +
      "Closing that window keeps the chat signed in and still counts new messages."));
}

function addPanel(panel) {
  panel.append(
    el("h2", "", "Add a chat"),
    el("p", "muted", "Pick an app and sign in once. Quillfern remembers the login, shows how many " +
      "messages are unread and tells you when something new comes in."));
  const catalog = el("div", "catalog");
  for (const entry of state.catalog) {
    catalog.appendChild(button("pill catalog-item", entry.name, () => addChat(entry.id, entry.name, entry.url)));
  }
  panel.append(catalog, el("h3", "", "Something else?"));
  const row = el("div", "row custom-chat");
  const name = el("input");
  name.placeholder = "Name, e.g. Teams";
  const address = el("input");
  address.placeholder = "https://…";
  row.append(name, address, button("primary", "Add", () => {
    let url = address.value.trim();
    if (!url) return;
    url = withScheme(url);
    let label = name.value.trim();
    if (!label) {
      try {
        label = new URL(url).hostname;
      } catch {
        return;
      }
    }
    addChat("custom", label, url);
  }));
  panel.appendChild(row);
  if (state.config.services.length > 0) {
    panel.appendChild(button("link", "Done", () => {
      state.panelMode = "none";
      renderChats();
    }));
  }
}

function editPanel(panel) {
  const chat = shownChat();
  if (!chat) {
    panel.appendChild(el("p", "muted", "No chat chosen."));
    return;
  }
  const fields = el("div", "fields");
  const nameLabel = el("label", "", "Name");
  const name = el("input");
  name.value = chat.name;
  nameLabel.appendChild(name);
  const addressLabel = el("label", "", "Address");
  const address = el("input");
  address.value = chat.url;
  addressLabel.appendChild(address);
  fields.append(nameLabel, addressLabel);
  panel.append(el("h2", "", chat.name), fields, el("h3", "", "In workspaces"));

  const checks = el("div", "ws-checks");
  for (const ws of state.config.workspaces) {
    const label = el("label", "always");
    const box = el("input");
    box.type = "checkbox";
    box.checked = ws.services.includes(chat.id);
    box.addEventListener("change", () => {
      ws.services = ws.services.filter((id) => id !== chat.id);
      if (box.checked) ws.services.push(chat.id);
    });
    label.append(box, document.createTextNode(` ${ws.name}`));
    checks.appendChild(label);
  }
  if (state.config.workspaces.length === 0) {
    checks.appendChild(el("span", "muted small", "No workspaces yet. Make one with + at the top."));
  }
  panel.appendChild(checks);

  const buttons = el("div", "row edit-buttons");
  buttons.append(
    button("pill", "Cancel", () => {
      state.panelMode = "none";
      renderChats();
    }),
    button("primary", "Save", () => {
      const newName = name.value.trim();
      if (newName) chat.name = newName;
      const newAddress = address.value.trim();
      if (newAddress) chat.url = withScheme(newAddress);
      state.panelMode = "none";
      saveConfig().then(renderChats);
    }));
  panel.appendChild(buttons);

  let confirming = false;
  const remove = button("link danger", `Remove ${chat.name}`, () => {
    if (!confirming) {
      confirming = true;
      remove.textContent = "Click again: this also signs you out of it";
      return;
    }
    state.config.services = state.config.services.filter((s) => s.id !== chat.id);
    for (const ws of state.config.workspaces) ws.services = ws.services.filter((id) => id !== chat.id);
    state.config.current = null;
    state.panelMode = "none";
    saveConfig().then(renderChats);
  });
  panel.appendChild(remove);
}

function workspacesPanel(panel) {
  panel.append(
    el("h2", "", "Workspaces"),
    el("p", "muted", "Group your chats, e.g. Work and Personal, and switch between them at the top. " +
      "A chat can be in more than one. Choose which ones under Edit on each chat."));
  const list = el("div", "share-list");
  for (const ws of state.config.workspaces) {
    const row = el("div", "row ws-row");
    const name = el("input");
    name.value = ws.name;
    name.addEventListener("change", () => {
      const value = name.value.trim();
      if (value) ws.name = value;
      saveConfig().then(renderChats);
    });
    const n = ws.services.length;
    row.append(name, el("span", "muted small", `${n} chat${n === 1 ? "" : "s"}`),
      button("link danger", "Delete", () => {
        state.config.workspaces = state.config.workspaces.filter((w) => w !== ws);
        if (state.config.workspace === ws.id) state.config.workspace = null;
        saveConfig().then(renderChats);
      }));
    list.appendChild(row);
  }
  panel.append(list, el("h3", "", "New workspace"));
  const row = el("div", "row");
  const input = el("input");
  input.placeholder = "e.g. Work, Family, Side project";
  row.append(input, button("primary", "Make workspace", () => {
    const name = input.value.trim();
    if (!name) return;
    const chat = shownChat();
    input.value = "";  // made: the redraw keeps what the field holds
    const ws = { id: makeId("ws"), name, services: chat ? [chat.id] : [] };
    state.config.workspaces.push(ws);
    state.config.workspace = ws.id;
    saveConfig().then(renderChats);
  }));
  panel.append(row, button("link", "Done", () => {
    state.panelMode = "none";
    renderChats();
  }));
}

export function renderChats() {
  renderWorkspaces();
  renderRail();
  renderTodos();
  renderSendTray();
  renderBadge();
  if (state.config.services.length === 0 && state.panelMode === "none") state.panelMode = "add";
  const chat = shownChat();
  const mode = state.panelMode;
  $("chat-name").textContent =
    mode === "add" ? "Add a chat" : mode === "workspaces" ? "Workspaces" : chat ? chat.name : "";
  $("chat-actions").hidden = !(chat && mode === "none");
  const panel = $("chat-panel");
  panel.hidden = false;
  // The same panel drawn again (the answer of a load begun before) keeps what the user has
  // typed into it so far, and where.
  const shape = `${mode} ${chat ? chat.id : ""}`;
  const fields = () => [...panel.querySelectorAll("input, textarea")];
  const typed = panel.dataset.shape === shape ? fields().map((f) => f.value) : null;
  const focused = typed ? fields().indexOf(document.activeElement) : -1;
  panel.replaceChildren();
  if (mode === "add") addPanel(panel);
  else if (mode === "edit") editPanel(panel);
  else if (mode === "workspaces") workspacesPanel(panel);
  else chatCard(panel);
  panel.dataset.shape = shape;
  if (typed && fields().length === typed.length) {
    fields().forEach((f, i) => { f.value = typed[i]; });
    if (focused >= 0) fields()[focused].focus();
  }
}

export function startChats() {
  const page = $("tab-chats");
  if (!page || page.dataset.ready) return;
  page.dataset.ready = "1";

  $("todo-toggle").addEventListener("click", () => {
    state.config.showTodos = !state.config.showTodos;
    saveConfig();
    renderTodos();
  });
  $("todo-new").addEventListener("keydown", (e) => {
    const text = e.target.value.trim();
    if (e.key !== "Enter" || !text) return;
    state.config.todos.unshift({ id: Date.now(), text, done: false });
    e.target.value = "";
    saveConfig();
    renderTodos();
  });
  $("todo-clear").addEventListener("click", () => {
    state.config.todos = state.config.todos.filter((t) => !t.done);
    saveConfig();
    renderTodos();
  });
  $("send-clear").addEventListener("click", () => {
    state.pending = [];
    state.pendingChanges++;
    invoke("chats_clear_pending").catch(() => {});
    renderSendTray();
  });
  const reload = (home) => {
    const chat = shownChat();
    if (chat) invoke("chats_reload", { id: chat.id, home }).catch(() => {});
  };
  $("chat-reload").addEventListener("click", () => reload(false));
  $("chat-home").addEventListener("click", () => reload(true));
  $("chat-edit").addEventListener("click", () => {
    state.panelMode = "edit";
    renderChats();
  });

  document.addEventListener("page-shown", (e) => {
    state.shown = e.detail === "chats";
    if (state.shown) loadChats();
  });
  listen("chats-unread", (payload) => {
    if (!Array.isArray(payload)) return;
    state.unread[payload[0]] = Number(payload[1]) || 0;
    if (state.newerUnread) state.newerUnread[payload[0]] = state.unread[payload[0]];
    renderBadge();
    renderRail();
    renderWorkspaces();
    if (state.shown && state.panelMode === "none") {
      const panel = $("chat-panel");
      panel.replaceChildren();
      chatCard(panel);
    }
  });
  listen("chats-pending", (payload) => {
    state.pending = Array.isArray(payload) ? payload.map(String) : [];
    state.pendingChanges++;
    renderSendTray();
  });
  loadChats();
}
