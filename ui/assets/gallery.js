// The gallery window's page: one strip of cards under the Saved, Recent and Reminders tabs,
// driven from the keyboard. Everything it shows comes from the three list commands; it keeps
// only the tab, the search, the selection, the paste stack and what is open.
import { invoke, listen, el } from "./filetypes.js";
import { Slices, shownRange } from "./slices.js";
import {
  SearchIndex, cardColour, fieldSeconds, fieldValue, fileIcon, filesCaptionParts, followChanges, isColour, isDue,
  isLink, menuRows, metaParts, noteParts, pictureCaption, quickTimes, relativeDue, sizeText, timeOfDay, toggleStacked,
} from "./gallery-rules.js";

const TABS = ["saved", "recent", "reminders"];
const CARD = 184;
const PITCH = CARD + 12;
// Cards drawn beyond each edge of the strip, so a smooth scroll never shows a gap.
const SPARE = 6;
const TOAST_MS = 2600;
const DRAG_START = 6;

const $ = (id) => document.getElementById(id);
const strip = $("strip");
const cardsEl = strip.querySelector(".cards");
const editorSlot = strip.querySelector(".editor-slot");
const search = $("search");
const menuEl = $("menu");
const toastEl = $("toast");
const hintsEl = $("hints");
const clearEl = $("clear");
const stackEl = $("stack");
const emptyEl = $("empty");

const state = {
  tab: "saved",
  lists: { saved: [], recent: [], reminders: [] },
  entries: [],
  selected: 0,
  stack: [],
  note: null,      // {id} while the note editor is open (id null for a new note)
  reminder: null,  // {id} while the reminder editor is open
  menu: null,      // {id, rows, row} while "Change it" is open
};

const nowSeconds = () => Math.floor(Date.now() / 1000);

// ---- toast ------------------------------------------------------------------------------------

let toastTimer = 0;
function toast(text, bad = false) {
  toastEl.textContent = text;
  toastEl.classList.toggle("bad", bad);
  toastEl.hidden = false;
  hintsEl.classList.add("muted-out");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastEl.hidden = true;
    hintsEl.classList.remove("muted-out");
  }, TOAST_MS);
}
const fail = (e) => toast(String(e), true);

// ---- loading ----------------------------------------------------------------------------------

// Each list loads on its own, with at most one request of it on the way and one more waiting
// however fast the events come: a burst of copies costs two loads, not one per copy. A hidden
// gallery loads a list once; after that it notes which lists went stale and loads those when it
// is shown. Recent only asks what changed, a few records, so it follows the copies while hidden:
// the gallery opens on the newest.
const COMMANDS = { saved: "saved_list", recent: "clip_list", reminders: "reminders_list" };
const loading = { saved: null, recent: null, reminders: null };  // {again} while a load runs
const stale = new Set();
let reloadsApplied = 0;

// The tabs whose list has arrived at least once: until then a tab shows no "empty" line.
const loaded = new Set();

// Resolves once a load begun after the call has come (or failed).
function reloadList(tab) {
  // The first load runs hidden too, so the gallery opens on its lists.
  if (document.hidden && loaded.has(tab) && tab !== "recent") {
    stale.add(tab);
    return Promise.resolve();
  }
  stale.delete(tab);
  if (loading[tab]) {
    const load = loading[tab];
    load.again = true;
    load.next ||= new Promise((resolve) => { load.nextDone = resolve; });
    return load.next;
  }
  const load = (loading[tab] = { again: false, next: null, nextDone: null, done: null });
  const fetch = { saved: fetchSaved, recent: fetchRecent }[tab] || (() => invoke(COMMANDS[tab]));
  // A list that fails keeps the one shown.
  load.done = fetch()
    .then((list) => { if (Array.isArray(list)) apply(tab, list); }, () => {})
    .finally(() => {
      loading[tab] = null;
      if (load.again) reloadList(tab).then(load.nextDone);
    });
  return load.done;
}

// As the gallery is shown: a list whose first load is still on its way (a gallery opened while the
// program starts, its page loading) comes from that load, which began after anything the user did
// before; asking again would read a large history twice.
function listAsShown(tab) {
  const first = loading[tab];
  return first && !loaded.has(tab) && !first.again ? first.done : reloadList(tab);
}

// The history's version the Recent list was last brought to; none before the first load.
let recentVersion = null;

// Recent as the history has it now: the changes since the list held, or the whole list when the
// page holds none or fell too far behind.
function fetchRecent() {
  return invoke(COMMANDS.recent, { changes: true, since: recentVersion }).then((answer) => {
    if (!answer || typeof answer !== "object") return null;
    let list = null;
    if (Array.isArray(answer.clips)) list = answer.clips;
    else if (Array.isArray(answer.changes)) list = followChanges(state.lists.recent, answer.changes);
    if (list) recentVersion = answer.version;
    return list;
  });
}

// The Recent list asked for as the gallery was shown: a key that uses a recent card waits for it,
// so Enter pastes the copy made just before the gallery opened, not the one before it.
let recentShown = null;

function reload(tabs = TABS) {
  for (const tab of tabs) reloadList(tab);
}

function apply(tab, list) {
  list = withoutRemoved(tab, list);
  state.lists = { ...state.lists, [tab]: list };
  loaded.add(tab);
  index.keep(tab, list);
  prepareSearch();
  if (tab === "recent") {
    const ids = new Set(list.map((c) => c.id));
    state.stack = state.stack.filter((id) => ids.has(id));
  }
  render();
  reloadsApplied++;
  if (loaded.size === TABS.length) document.body.dataset.reloads = String(reloadsApplied);
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden && stale.size) reload([...stale]);
});

// ---- the saved list, in slices -----------------------------------------------------------------

// Saved can hold a year of kept copies: the page holds the slices around what the strip shows,
// asked for as it scrolls, and the host searches the whole list. The list is an array as long
// as the matches, with holes where no slice came yet; a slice of another version of the list
// (it changed meanwhile) loads it anew.
const savedSlices = new Slices(100);
let savedQueryShown = "";

function savedQuery() {
  return search.value.trim();
}

// The first slice of a fresh load: the one the strip shows, or the first.
function fetchSaved() {
  const query = savedQuery();
  const shown = state.tab === "saved" && query === savedQueryShown
    ? Math.max(0, Math.floor((strip.scrollLeft - cardsEl.offsetLeft) / PITCH)) : 0;
  const ask = (from, count) => invoke(COMMANDS.saved, { query, from, count });
  return savedSlices.load(ask, shown).then((list) => {
    savedQueryShown = query;
    return list;
  });
}

// A card with no item yet asks for its slice, once.
function wantSaved(i) {
  const list = state.lists.saved;
  const asked = savedSlices.want(i);
  if (!asked) return;
  asked.then((slice) => {
    if (!slice || state.lists.saved !== list) return;  // loaded anew since
    if (savedSlices.changed(slice)) return reloadList("saved");
    Slices.fill(list, slice);
    if (state.tab === "saved") render();
  });
}

// The saved entries for the search typed: the host's answer for it, or until that comes the
// items at hand that match.
function savedEntries() {
  if (savedQuery() === savedQueryShown) return state.lists.saved;
  reloadList("saved");
  return index.filter("saved", state.lists.saved, search.value);
}

function pendingCard(i) {
  const card = el("div", "card saved pending");
  card.dataset.i = String(i);
  card.style.left = `${i * PITCH}px`;
  wantSaved(i);
  return card;
}

// ---- search -----------------------------------------------------------------------------------

const index = new SearchIndex();

// The search texts of the lists are made ahead, a slice at a time between the page's other
// work, once the gallery is shown: the first key typed then only looks through them.
const SLICE = 250;
const prepared = { saved: { list: null, at: 0 }, recent: { list: null, at: 0 }, reminders: { list: null, at: 0 } };
let preparing = 0;
function prepareSearch() {
  if (document.hidden || preparing) return;
  preparing = setTimeout(() => {
    preparing = 0;
    let budget = SLICE;
    for (const tab of TABS) {
      if (tab === "saved") continue;  // searched by the host
      const p = prepared[tab];
      if (p.list !== state.lists[tab]) Object.assign(p, { list: state.lists[tab], at: 0 });
      while (budget > 0 && p.at < p.list.length) {
        index.text(tab, p.list[p.at++]);
        budget--;
      }
    }
    if (budget === 0) prepareSearch();
  }, 0);
}
document.addEventListener("visibilitychange", prepareSearch);

// Keys typed faster than the page draws are drawn together: each frame shows the list for the
// text typed by then, and a search still waiting is dropped for the newer one.
let searchQueued = false;
function searchTyped() {
  if (searchQueued) return;
  searchQueued = true;
  requestAnimationFrame(showSearch);
}
function showSearch() {
  if (!searchQueued) return;
  searchQueued = false;
  state.selected = 0;
  strip.scrollLeft = 0;
  render();
}

// ---- rendering --------------------------------------------------------------------------------

let drawn = new Map();  // index -> card element

function editorOfTab() {
  if (state.tab === "reminders") return state.reminder ? reminderEditor : null;
  return state.note ? noteEditor : null;
}

function emptyText() {
  if (search.value.trim()) return "Nothing matches.";
  return {
    saved: "Nothing saved yet. Click + Note, drop files here, or keep something from Recent with ★.",
    recent: "Copy something and it shows up here.",
    reminders: "No reminders. Click + Reminder (Ctrl+R) to add one.",
  }[state.tab];
}

function render() {
  state.entries = state.tab === "saved" ? savedEntries() : index.filter(state.tab, state.lists[state.tab], search.value);
  state.selected = Math.min(state.selected, Math.max(0, state.entries.length - 1));

  const editor = editorOfTab();
  showEmpty(editor);
  if (editor) {
    if (editor.parentNode !== editorSlot) editorSlot.replaceChildren(editor);
  } else if (editorSlot.firstChild) {
    editorSlot.replaceChildren();
  }
  editorSlot.classList.toggle("filled", !!editor);

  cardsEl.style.width = stripWidth();
  // A card that still shows the same thing is kept, moved to its new place: a copy arriving
  // while the gallery is open makes one new card, not a strip of them. Every card made anew
  // costs the web process memory it never fully gives back.
  const before = new Map();
  for (const card of drawn.values()) if (looks.has(card)) before.set(looks.get(card), card);
  drawn = new Map();
  drawVisible(before);
  const shown = new Set(drawn.values());
  for (const card of [...cardsEl.children]) if (!shown.has(card)) card.remove();
  renderAround();
}

// Everything a card shows but its place: the same look, the same card.
const looks = new WeakMap();  // card -> look
function cardLook(record, now) {
  let time = "";
  if (state.tab === "recent") time = metaParts(record, now).age;
  else if (state.tab === "reminders") time = `${isDue(record, now)} ${relativeDue(Number(record.due), now)}`;
  return `${state.tab}\n${state.stack.indexOf(record.id)}\n${time}\n${JSON.stringify(record)}`;
}

// Puts a kept card at place `i`, with the number the place shows.
function placeCard(card, i) {
  card.dataset.i = String(i);
  card.style.left = `${i * PITCH}px`;
  let num = card.querySelector(":scope > .num");
  if (i >= 9) {
    if (num) num.remove();
    return;
  }
  if (!num) card.insertBefore((num = el("span", "num")), card.querySelector(":scope > .tools"));
  num.textContent = String(i + 1);
}

// A list still being read (start-up reads a year of it) says so, rather than look empty.
function showEmpty(editor) {
  const reading = !loaded.has(state.tab);
  emptyEl.hidden = state.entries.length > 0 || !!editor;
  if (!emptyEl.hidden) emptyEl.textContent = reading ? "Loading…" : emptyText();
  clearEl.hidden = !(state.tab === "recent" && state.lists.recent.length > 0);
}

const stripWidth = () => (state.entries.length ? `${state.entries.length * PITCH - 12}px` : "0");

// What the cards' count, the tab, the reminders and the stack show around the strip.
function renderAround() {
  for (const tab of document.querySelectorAll("#tabs [data-tab]")) {
    tab.classList.toggle("active", tab.dataset.tab === state.tab);
  }
  const now = nowSeconds();
  const due = state.lists.reminders.filter((r) => isDue(r, now)).length;
  $("rem-count").hidden = due === 0;
  $("rem-count").textContent = String(due);
  markSelected();
  stackEl.hidden = state.stack.length === 0;
  stackEl.textContent = `${state.stack.length} in stack · Start`;
}

// Only the cards in and near the strip's view exist; the rest is empty width. `kept` holds
// cards of the last render by their look, to be used again.
function drawVisible(kept) {
  const { first, last } = shownRange({
    scroll: strip.scrollLeft, view: strip.clientWidth, offset: cardsEl.offsetLeft,
    pitch: PITCH, count: state.entries.length, spare: SPARE,
  });
  for (const [i, el] of drawn) {
    if (i < first || i > last) {
      el.remove();
      drawn.delete(i);
    }
  }
  const now = nowSeconds();
  for (let i = first; i <= last; i++) {
    if (drawn.has(i)) continue;
    const record = state.entries[i];
    const look = record ? cardLook(record, now) : "";
    let card = look && kept ? kept.get(look) : undefined;
    if (card) {
      kept.delete(look);
      placeCard(card, i);
    } else {
      card = buildCard(i, now);
      if (look) looks.set(card, look);
    }
    drawn.set(i, card);
    if (card.parentNode !== cardsEl) cardsEl.appendChild(card);
  }
}

let drawQueued = false;
strip.addEventListener("scroll", () => {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    drawVisible();
  });
});

function markSelected() {
  for (const [i, el] of drawn) el.classList.toggle("sel", i === state.selected);
}

// Moves the selection; keys scroll the card into view, the mouse doesn't.
function select(i, scroll) {
  if (!state.entries.length) return;
  state.selected = Math.max(0, Math.min(i, state.entries.length - 1));
  markSelected();
  if (!scroll) return;
  const left = cardsEl.offsetLeft + state.selected * PITCH;
  const right = left + CARD;
  const pad = 6;
  if (left - pad < strip.scrollLeft) {
    strip.scrollTo({ left: left - pad, behavior: "smooth" });
  } else if (right + pad > strip.scrollLeft + strip.clientWidth) {
    strip.scrollTo({ left: right + pad - strip.clientWidth, behavior: "smooth" });
  }
}

// A card shows a few lines of a text: it is drawn only as far as they could reach, as laying out
// the whole of a long paste made every key typed into the search slow.
const CARD_TEXT = 1000;
const cardText = (text) => (text.length > CARD_TEXT ? text.slice(0, CARD_TEXT) : text);

function tool(label, title, action) {
  const b = el("button", "tool", label);
  b.type = "button";
  b.title = title;
  b.dataset.tool = action;
  return b;
}

// Only pictures of our own stores are shown: a thumbnail travels inside its record, or is named
// by its address on the page's own origin and loaded when its card is drawn.
function thumbnail(src) {
  if (typeof src !== "string" || !(src.startsWith("data:image/") || src.startsWith("/__thumb/"))) return null;
  const img = el("img");
  img.src = src;
  img.alt = "";
  img.draggable = false;
  img.decoding = "async";
  return img;
}

function picture(thumb, icon) {
  const area = el("div", "pic");
  const img = thumbnail(thumb);
  area.appendChild(img || el("span", "icon", icon));
  return area;
}

function savedCard(card, item) {
  const tools = [];
  if (item.kind === "text") {
    card.classList.add("texty");
    card.appendChild(el("div", "title", item.name || ""));
    const body = el("div", "body note");
    for (const part of noteParts(cardText(String(item.text || "")))) {
      body.appendChild(part.chip ? el("span", "fill", part.chip) : document.createTextNode(part.text));
    }
    card.appendChild(body);
    tools.push(tool("✎", "Edit", "edit"));
  } else if (item.kind === "image") {
    card.appendChild(picture(item.thumb, fileIcon(item.name)));
    card.appendChild(el("div", "caption", pictureCaption(item.size)));
  } else {
    const size = Array.isArray(item.size) ? item.size : [0, 0];
    card.appendChild(picture(item.thumb, fileIcon(item.name, size[1] === 1)));
    card.appendChild(el("div", "caption", item.name || ""));
    if (Number(size[0])) card.appendChild(el("div", "meta", sizeText(size[0])));
  }
  tools.push(tool("✕", "Remove from the gallery", "remove"));
  return tools;
}

function recentCard(card, clip, now) {
  if (clip.kind === "image") {
    card.classList.add("pictured");
    card.appendChild(picture(clip.thumb, "🖼️"));
    card.appendChild(el("div", "caption", pictureCaption(clip.size)));
  } else if (clip.kind === "files") {
    card.classList.add("pictured");
    card.appendChild(picture(null, fileIcon((clip.files || [])[0])));
    const { name, more } = filesCaptionParts(clip.files);
    const caption = el("div", "caption files-caption");
    caption.append(el("span", "name", name));
    if (more) caption.append(el("span", "more", more));
    card.appendChild(caption);
  } else {
    card.classList.add("texty");
    const text = String(clip.text || "");
    const t = text.trim();
    if (isColour(t)) {
      card.classList.add("coloured");
      const swatch = el("div", "swatch");
      swatch.style.background = t;
      card.appendChild(swatch);
      card.appendChild(el("div", "caption mono", t));
    } else if (isLink(t)) {
      const link = el("div", "body weblink");
      link.append(el("span", "chain", "🔗"), document.createTextNode(cardText(t)));
      card.appendChild(link);
    } else {
      card.appendChild(el("div", "body", cardText(text)));
    }
  }
  const { name, age } = metaParts(clip, now);
  const meta = el("div", "meta");
  if (name) meta.append(el("span", "from", name), el("span", "age", ` · ${age}`));
  else meta.append(el("span", "age", age));
  card.appendChild(meta);
  const place = state.stack.indexOf(clip.id);
  if (place >= 0) {
    card.classList.add("stacked");
    card.appendChild(el("span", "stack-no", String(place + 1)));
  }
  return [tool("★", "Keep in Saved (Ctrl+D)", "keep"), tool("⋯", "Change it (↓)", "change"), tool("✕", "Forget", "remove")];
}

function reminderCard(card, rem, now) {
  const due = isDue(rem, now);
  const { clock, period } = timeOfDay(Number(rem.due));
  const time = el("div", "clock", clock);
  if (period) time.appendChild(el("small", "", ` ${period}`));
  card.appendChild(time);
  const when = el("div", "rel", relativeDue(Number(rem.due), now));
  if (due) {
    card.classList.add("due");
    when.prepend(el("span", "due-tag", "Due"));
  }
  card.appendChild(when);
  card.appendChild(el("div", "body reminder-text", cardText(String(rem.text || ""))));
  const tools = [tool("✓", "Done (Delete)", "done")];
  if (due) tools.push(tool("+10", "Snooze 10 minutes", "snooze"));
  tools.push(tool("✎", "Change (Enter)", "edit"));
  return tools;
}

function buildCard(i, now) {
  const record = state.entries[i];
  if (!record) return pendingCard(i);
  const card = el("div", `card ${state.tab}`);
  card.dataset.i = String(i);
  card.dataset.id = String(record.id);
  card.style.left = `${i * PITCH}px`;
  card.style.setProperty("--kc", cardColour(state.tab, record, now));
  let tools;
  if (state.tab === "saved") tools = savedCard(card, record);
  else if (state.tab === "recent") tools = recentCard(card, record, now);
  else tools = reminderCard(card, record, now);
  if (card.classList.contains("texty")) card.draggable = true;
  if (i < 9) card.appendChild(el("span", "num", String(i + 1)));
  const box = el("div", "tools");
  box.append(...tools);
  card.appendChild(box);
  if (i === state.selected) card.classList.add("sel");
  return card;
}

// ---- actions ----------------------------------------------------------------------------------

function entry(i) {
  return i >= 0 && i < state.entries.length ? state.entries[i] : null;
}

async function useEntry(i, paste) {
  if (state.tab === "recent" && recentShown) await recentShown;
  const record = entry(i);
  if (!record || state.tab === "reminders") return;
  try {
    if (state.tab === "saved") await invoke("saved_paste", { id: record.id, paste });
    else await invoke(paste ? "clip_paste" : "clip_copy", { id: record.id });
    if (!paste) await invoke("gallery_hide");
  } catch (e) {
    fail(e);
  }
}

async function removeEntry(i) {
  const record = entry(i);
  if (!record) return;
  if (state.tab === "reminders") return reminderDone(record);
  const tab = state.tab;
  dropCard(tab, record.id);
  try {
    await invoke(tab === "saved" ? "saved_delete" : "clip_delete", { id: record.id });
  } catch (e) {
    // Its write failed: the store has forgotten it all the same, and its file catches up with
    // the next write.
    fail(e);
  }
  removalAnswered(tab, record.id);
}

// Keeping changes only Saved. The answer comes before the write; a write that then fails is
// told by its own event, and stays shown when it was heard before the answer.
let keepFailures = 0;
async function keep(i) {
  const record = entry(i);
  if (!record || state.tab !== "recent") return;
  const failures = keepFailures;
  try {
    const message = await invoke("saved_from_clip", { id: record.id });
    if (keepFailures === failures) toast(String(message));
    // The toast is drawn first: the Saved list that comes back is a slice to lay out.
    requestAnimationFrame(() => setTimeout(() => reloadList("saved")));
  } catch (e) {
    fail(e);
  }
}

function toggleStack(i) {
  const record = entry(i);
  if (!record || state.tab !== "recent") return;
  state.stack = toggleStacked(state.stack, record.id);
  render();
}

async function startStack() {
  if (!state.stack.length) return;
  try {
    await invoke("clip_stack_start", { ids: [...state.stack] });
    state.stack = [];
    render();
  } catch (e) {
    fail(e);
  }
}

async function reminderDone(rem) {
  dropCard("reminders", rem.id);
  try {
    await invoke("reminders_done", { id: rem.id });
    toast("Done ✓");
  } catch {
    // Not shown.
  }
  removalAnswered("reminders", rem.id);
}

async function snooze(rem) {
  try {
    await invoke("reminders_snooze", { id: rem.id, minutes: 10 });
    toast("Snoozed 10 min");
  } catch {
    // Not shown.
  }
  reloadList("reminders");
}

// ---- removed cards ----------------------------------------------------------------------------

// A removed card leaves the strip when its key is pressed, so that every key pressed after it
// acts on the cards that stay, whenever the store answers. A list that was on its way, asked
// for before the store forgot the record, doesn't bring it back: the id is left out of every
// list until the store has answered and a list without it has come.
const removing = { saved: new Map(), recent: new Map(), reminders: new Map() };  // id -> answered

function dropCard(tab, id) {
  removing[tab].set(id, false);
  if (state.menu && state.menu.id === id) closeMenu();
  press = null;
  state.lists = { ...state.lists, [tab]: withoutIds(state.lists[tab], new Set([id])) };
  const at = tab === state.tab ? state.entries.findIndex((r) => r && r.id === id) : -1;
  const stacked = state.stack.includes(id);
  if (stacked) state.stack = state.stack.filter((s) => s !== id);
  // The stack's badges and the reminders' due count follow from the whole list.
  if (at < 0 || stacked || tab === "reminders") {
    render();
    return;
  }
  closeGap(at);
}

// Takes the drawn card at `at` out of the strip: the cards after it move one place to the left
// and keep their elements and pictures, so a removal costs the same however long the list.
function closeGap(at) {
  state.entries = state.entries.slice();
  state.entries.splice(at, 1);
  state.selected = Math.min(state.selected, Math.max(0, state.entries.length - 1));
  const moved = new Map();
  for (const [i, card] of drawn) {
    if (i === at) {
      card.remove();
    } else if (i < at) {
      moved.set(i, card);
    } else {
      const j = i - 1;
      card.dataset.i = String(j);
      card.style.left = `${j * PITCH}px`;
      let num = card.querySelector(":scope > .num");
      if (!num && j < 9) card.insertBefore((num = el("span", "num")), card.querySelector(":scope > .tools"));
      if (num) num.textContent = String(j + 1);
      moved.set(j, card);
    }
  }
  drawn = moved;
  cardsEl.style.width = stripWidth();
  showEmpty(editorOfTab());
  drawVisible();
  renderAround();
}

function removalAnswered(tab, id) {
  if (removing[tab].has(id)) removing[tab].set(id, true);
  reloadList(tab);
}

function withoutRemoved(tab, list) {
  const gone = removing[tab];
  if (!gone.size) return list;
  const ids = new Set();
  list.forEach((r) => ids.add(r.id));
  for (const [id, answered] of gone) if (answered && !ids.has(id)) gone.delete(id);
  return gone.size ? withoutIds(list, gone) : list;
}

// The list less the records with those ids. The saved list has holes where no slice came yet:
// they keep their places, so the slices still to come land where the host counts them.
function withoutIds(list, ids) {
  const out = list.slice();
  for (let k = out.length - 1; k >= 0; k--) if (out[k] && ids.has(out[k].id)) out.splice(k, 1);
  return out;
}

function dragOut(i) {
  const record = entry(i);
  if (record) invoke("gallery_drag", { source: state.tab, id: record.id }).catch(() => {});
}

// ---- tabs -------------------------------------------------------------------------------------

function setTab(tab) {
  closeMenu();
  state.tab = tab;
  state.selected = 0;
  strip.scrollLeft = 0;
  render();
}

function stepTab(by) {
  setTab(TABS[(TABS.indexOf(state.tab) + by + TABS.length) % TABS.length]);
}

// ---- the "Change it" menu ---------------------------------------------------------------------

function openMenu(i) {
  const clip = entry(i);
  if (!clip || state.tab !== "recent") return;
  select(i, true);
  state.menu = { id: clip.id, rows: menuRows(clip), row: 0 };
  menuEl.replaceChildren(...state.menu.rows.map(([action, label, hint], r) => {
    const row = el("div", "row");
    row.dataset.row = String(r);
    row.setAttribute("role", "menuitem");
    row.append(el("span", "label", label), el("span", "hint", hint));
    return row;
  }));
  const cardLeft = cardsEl.getBoundingClientRect().left + i * PITCH;
  menuEl.style.left = `${Math.max(0, Math.min(cardLeft, window.innerWidth - 280))}px`;
  menuEl.hidden = false;
  markRow(0);
}

function markRow(r) {
  if (!state.menu) return;
  state.menu.row = r;
  for (const row of menuEl.children) row.classList.toggle("sel", Number(row.dataset.row) === r);
  const chosen = menuEl.children[r];
  if (chosen) chosen.scrollIntoView({ block: "nearest" });
}

function closeMenu() {
  state.menu = null;
  menuEl.hidden = true;
  menuEl.replaceChildren();
}

async function runRow(r, paste) {
  if (!state.menu) return;
  const id = state.menu.id;
  const [action] = state.menu.rows[r];
  closeMenu();
  toast(action === "ocr" ? "Reading text…" : "Working…");
  try {
    const message = await invoke("clip_transform", { id, action, paste });
    toast(paste || action === "save" ? String(message) : "Copied. Ready to paste.");
    reloadList("recent");
  } catch (e) {
    fail(e);
  }
}

function menuKey(e) {
  const m = state.menu;
  if (e.key === "Escape" || (e.key === "ArrowUp" && m.row === 0)) {
    e.preventDefault();
    closeMenu();
  } else if (e.key === "ArrowDown") {
    e.preventDefault();
    markRow(Math.min(m.row + 1, m.rows.length - 1));
  } else if (e.key === "ArrowUp") {
    e.preventDefault();
    markRow(m.row - 1);
  } else if (e.key === "Enter") {
    e.preventDefault();
    runRow(m.row, !(e.ctrlKey || e.metaKey));
  }
}

menuEl.addEventListener("pointermove", (e) => {
  const row = e.target.closest(".row");
  if (row && state.menu && Number(row.dataset.row) !== state.menu.row) markRow(Number(row.dataset.row));
});
menuEl.addEventListener("click", (e) => {
  const row = e.target.closest(".row");
  if (row) runRow(Number(row.dataset.row), true);
});
document.addEventListener("pointerdown", (e) => {
  if (state.menu && !e.target.closest("#menu") && !e.target.closest(".tools")) closeMenu();
}, true);

// ---- the note editor --------------------------------------------------------------------------

const noteEditor = $("note-editor").content.firstElementChild.cloneNode(true);
const noteName = noteEditor.querySelector("#note-name");
const noteText = noteEditor.querySelector("#note-text");

function openNote(note) {
  state.note = { id: note ? note.id : null };
  noteName.value = note ? note.name || "" : "";
  noteText.value = note ? note.text || "" : "";
  if (state.tab !== "saved") setTab("saved");
  else render();
  noteText.focus();
}

function closeNote() {
  state.note = null;
  render();
  search.focus();
}

async function saveNote() {
  const failures = keepFailures;
  try {
    await invoke("saved_note", { id: state.note.id, name: noteName.value, text: noteText.value });
  } catch (e) {
    fail(e);
    return;
  }
  state.note = null;
  state.selected = 0;
  if (keepFailures === failures) toast("Note saved");
  render();
  reloadList("saved");
  search.focus();
}

// ---- the reminder editor ----------------------------------------------------------------------

const reminderEditor = $("reminder-editor").content.firstElementChild.cloneNode(true);
const remText = reminderEditor.querySelector("#rem-text");
const remAt = reminderEditor.querySelector("#rem-at");
const quickBox = reminderEditor.querySelector(".quick");

function markQuick(label) {
  for (const b of quickBox.children) b.classList.toggle("on", b.dataset.label === label);
}

function openReminder(rem) {
  state.reminder = { id: rem ? rem.id : null };
  const times = quickTimes(Date.now());
  quickBox.replaceChildren(...times.map(([label, at]) => {
    const b = el("button", "quick-time", label);
    b.type = "button";
    b.dataset.label = label;
    b.dataset.at = String(at);
    return b;
  }));
  remText.value = rem ? rem.text || "" : "";
  if (rem) {
    remAt.value = fieldValue(Number(rem.due));
    markQuick("");
  } else {
    remAt.value = fieldValue(times[1][1]);
    markQuick("1 hour");
  }
  if (state.tab !== "reminders") setTab("reminders");
  else render();
  remText.focus();
}

function closeReminder() {
  state.reminder = null;
  render();
  search.focus();
}

async function saveReminder() {
  const due = fieldSeconds(remAt.value);
  try {
    await invoke("reminders_put", { id: state.reminder.id, text: remText.value, due });
  } catch (e) {
    fail(e);
    return;
  }
  state.reminder = null;
  const rel = relativeDue(due, nowSeconds());
  toast(`Reminder set for ${rel === "today" ? timeOfDay(due).clock + suffix(due) : rel}`);
  render();
  reloadList("reminders");
  search.focus();
}

function suffix(seconds) {
  const { period } = timeOfDay(seconds);
  return period ? ` ${period}` : "";
}

quickBox.addEventListener("click", (e) => {
  const b = e.target.closest(".quick-time");
  if (!b) return;
  remAt.value = fieldValue(Number(b.dataset.at));
  markQuick(b.dataset.label);
});
remAt.addEventListener("input", () => markQuick(""));

// Keys inside an editor: Escape cancels, Ctrl+Enter saves, the rest go to the fields.
for (const [editor, save, cancel] of [[noteEditor, saveNote, closeNote], [reminderEditor, saveReminder, closeReminder]]) {
  editor.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      cancel();
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      e.stopPropagation();
      save();
    }
  });
  editor.addEventListener("click", (e) => {
    const b = e.target.closest("[data-do]");
    if (b) (b.dataset.do === "save" ? save : cancel)();
  });
}

// ---- keys -------------------------------------------------------------------------------------

function caretAt(where) {
  if (document.activeElement !== search) return true;
  const end = where === "end" ? search.value.length : 0;
  return search.selectionStart === end && search.selectionEnd === end;
}

function textSelected() {
  if (String(window.getSelection() || "")) return true;
  const f = document.activeElement;
  return !!f && (f.tagName === "INPUT" || f.tagName === "TEXTAREA") && f.selectionStart !== f.selectionEnd;
}

const ACTING_KEYS = new Set(["Escape", "ArrowRight", "ArrowLeft", "ArrowDown", "Tab", "Enter", "Delete"]);

function onKey(e) {
  if (e.target.closest && e.target.closest(".editor")) return;
  if (state.menu) {
    menuKey(e);
    return;
  }
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key;
  // A key that acts on the cards acts on those of what was typed before it.
  if (ctrl || ACTING_KEYS.has(key)) showSearch();
  const lower = key.length === 1 ? key.toLowerCase() : key;
  const has = state.entries.length > 0;
  const i = state.selected;
  const done = () => e.preventDefault();

  if (key === "Escape") { done(); invoke("gallery_hide").catch(() => {}); return; }
  if (key === "ArrowRight" && !ctrl && caretAt("end")) { done(); select(i + 1, true); return; }
  if (key === "ArrowLeft" && !ctrl && caretAt("start")) { done(); select(i - 1, true); return; }
  if (key === "ArrowDown" && has && state.tab === "recent") { done(); openMenu(i); return; }
  if (key === "Tab") { done(); stepTab(e.shiftKey ? -1 : 1); return; }
  if (key === "Enter" && ctrl && state.stack.length) { done(); startStack(); return; }
  if (key === "Enter" && has && state.tab === "reminders") { done(); openReminder(entry(i)); return; }
  if (key === "Enter" && has) { done(); useEntry(i, true); return; }
  if (ctrl && /^Digit[1-9]$/.test(e.code)) {
    const n = Number(e.code.slice(5));
    if (n <= state.entries.length) { done(); useEntry(n - 1, true); }
    return;
  }
  if (ctrl && lower === "c" && has && !textSelected()) { done(); useEntry(i, false); return; }
  if (ctrl && lower === "r") { done(); openReminder(null); return; }
  if (ctrl && lower === "n") { done(); openNote(null); return; }
  if (ctrl && lower === "d") { done(); if (has && state.tab === "recent") keep(i); return; }
  if (ctrl && lower === "s") { done(); if (has && state.tab === "recent") toggleStack(i); return; }
  if (key === "Delete" && has && search.value === "") { done(); removeEntry(i); }
}
document.addEventListener("keydown", onKey);

// ---- the mouse --------------------------------------------------------------------------------

const cardIndex = (target) => {
  const card = target.closest(".card[data-i]");
  return card ? Number(card.dataset.i) : -1;
};

function onTool(action, i) {
  const record = entry(i);
  if (!record) return;
  select(i, false);
  if (action === "remove") removeEntry(i);
  else if (action === "done") reminderDone(record);
  else if (action === "snooze") snooze(record);
  else if (action === "keep") keep(i);
  else if (action === "change") openMenu(i);
  else if (action === "edit") (state.tab === "reminders" ? openReminder : openNote)(record);
}

// The keys work from the search box: a click on a card gives the focus back to it.
function refocus() {
  const f = document.activeElement;
  if (!(f && f.closest && f.closest(".editor"))) search.focus({ preventScroll: true });
}

strip.addEventListener("click", (e) => {
  const i = cardIndex(e.target);
  if (i < 0) return;
  queueMicrotask(refocus);
  const t = e.target.closest("[data-tool]");
  if (t) {
    onTool(t.dataset.tool, i);
    return;
  }
  const card = drawn.get(i);
  if (state.tab === "reminders") openReminder(entry(i));
  else if (card && card.classList.contains("texty")) useEntry(i, true);
});

// Pictures and files: a press that moves far enough drags the files out natively, a press
// released before that pastes.
let press = null;
strip.addEventListener("pointerdown", (e) => {
  const i = cardIndex(e.target);
  if (e.button !== 0 || i < 0 || e.target.closest("[data-tool]") || state.tab === "reminders") return;
  const card = drawn.get(i);
  if (!card || card.classList.contains("texty")) return;
  e.preventDefault();
  press = { i, x: e.clientX, y: e.clientY };
});
document.addEventListener("pointermove", (e) => {
  if (!press) return;
  if (Math.abs(e.clientX - press.x) + Math.abs(e.clientY - press.y) >= DRAG_START) {
    const i = press.i;
    press = null;
    dragOut(i);
  }
});
document.addEventListener("pointerup", () => {
  if (!press) return;
  const i = press.i;
  press = null;
  useEntry(i, true);
});

strip.addEventListener("dragstart", (e) => {
  const i = cardIndex(e.target);
  const record = entry(i);
  if (!record || !drawn.get(i)?.classList.contains("texty")) {
    e.preventDefault();
    return;
  }
  e.dataTransfer.setData("text/plain", String(record.text || ""));
  e.dataTransfer.effectAllowed = "copy";
});

// Pointing selects without scrolling; only a real move counts, not a card sliding underneath.
let lastPoint = "";
strip.addEventListener("pointermove", (e) => {
  const at = `${e.clientX},${e.clientY}`;
  if (at === lastPoint) return;
  lastPoint = at;
  const i = cardIndex(e.target);
  if (i >= 0 && i !== state.selected) select(i, false);
});

strip.addEventListener("wheel", (e) => {
  if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
  e.preventDefault();
  strip.scrollLeft += e.deltaY;
}, { passive: false });

// ---- header and footer ------------------------------------------------------------------------

$("tabs").addEventListener("click", (e) => {
  const b = e.target.closest("[data-tab]");
  if (b) setTab(b.dataset.tab);
});
// The header's buttons don't take the focus from the search box, which the keys depend on.
for (const b of document.querySelectorAll(".head button, .foot button")) b.addEventListener("mousedown", (e) => e.preventDefault());

search.addEventListener("input", searchTyped);
$("new-note").addEventListener("click", () => openNote(null));
$("new-reminder").addEventListener("click", () => openReminder(null));
stackEl.addEventListener("click", startStack);
$("manage").addEventListener("click", () => invoke("open_main_tab", { tab: "snippets" }).catch(() => {}));

let clearTimer = 0;
function resetClear() {
  clearTimeout(clearTimer);
  clearTimer = 0;
  clearEl.classList.remove("armed");
  clearEl.textContent = "Clear recent";
}
clearEl.addEventListener("click", async () => {
  if (!clearTimer) {
    clearEl.classList.add("armed");
    clearEl.textContent = "Click again to clear";
    clearTimer = setTimeout(resetClear, 3000);
    return;
  }
  resetClear();
  try {
    await invoke("clip_clear");
  } catch {
    // Not shown.
  }
  reloadList("recent");
});

// Relative times, due marks and the badge follow the clock.
setInterval(() => {
  if (state.tab === "reminders" && !state.reminder) render();
}, 30000);

// ---- events -----------------------------------------------------------------------------------

listen("gallery-open", () => {
  closeMenu();
  state.note = null;
  state.reminder = null;
  search.value = "";
  state.selected = 0;
  strip.scrollLeft = 0;
  resetClear();
  render();
  // Shown: every list loads once, whatever was heard while hidden.
  stale.clear();
  listAsShown("saved");
  listAsShown("reminders");
  const shown = (recentShown = listAsShown("recent"));
  shown.then(() => { if (recentShown === shown) recentShown = null; });
  search.focus();
});
listen("clips-changed", () => reloadList("recent"));
listen("saved-changed", () => reloadList("saved"));
listen("reminders-changed", () => reloadList("reminders"));
// A copy kept by hand or a note couldn't be written: it stays in Saved until the next write,
// which may fail as well.
listen("saved-write-failed", (sentence) => {
  keepFailures++;
  fail(sentence);
});

search.focus();
// Drawn before any list arrives: the Saved tab says it is loading while a large history is read.
render();
reload();
// A gallery asked for before its page drew waits for it: it shows "Loading…" at least.
if (window.__QF__) window.__QF__.ready();
