// The Share page: the sharing switch, batches waiting for an answer, the pairing QR code,
// sending to phones or a nearby PC, paired phones, nearby PCs, the outbox and the history.
// Names and texts from the network are always set as text; the QR code is the only markup.
import { invoke, listen, openDialog, dialogPaths, reveal, fileKind, kindColor, el } from "./filetypes.js";

const state = {
  status: null,
  picked: [],
  target: "phones",
  shown: false,
};

const $ = (id) => document.getElementById(id);

function linkButton(text, onClick, extra = "") {
  const b = el("button", `link ${extra}`.trim(), text);
  b.addEventListener("click", onClick);
  return b;
}

// ---- texts ----------------------------------------------------------------------------------

export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n > 1000000) return `${(n / 1000000).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1000))} KB`;
}

export function ageText(time, now = Date.now() / 1000) {
  const s = Math.max(0, Math.floor(now - Number(time)));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

function cut(text, length) {
  const t = String(text);
  return t.length > length ? `${t.slice(0, length)}…` : t;
}

function baseName(path) {
  return String(path).split(/[\\/]/).pop();
}

// One line of every list: swatch, bold title and muted subtitle, then its controls.
function line(colour, title, subtitle, controls = []) {
  const row = el("div", "share-line");
  const swatch = el("span", "share-swatch");
  swatch.style.background = colour;
  const words = el("div", "share-words");
  words.append(el("b", "share-title", title));
  if (subtitle) words.append(el("span", "share-sub", subtitle));
  row.append(swatch, words, ...controls);
  return row;
}

function emptyLine(text) {
  return el("p", "muted share-empty", text);
}

// ---- commands -------------------------------------------------------------------------------

// One reading at a time and one more waiting: answers come from a worker, and a later reading
// overtaken by an earlier one would leave the page behind.
let reading = null;
let readAgain = false;

async function readStatus() {
  do {
    readAgain = false;
    try {
      state.status = await invoke("share_get");
    } catch {
      continue;
    }
    draw();
  } while (readAgain);
}

// Change notices come by the dozen a second while strangers send and are answered: they are
// read at most once a second, the first at once. What the user does refreshes at once.
const noticeGap = 1000;
let lastNoticeRead = -Infinity;
let noticeTimer = null;

function refreshOnNotice() {
  if (noticeTimer) return;
  const wait = lastNoticeRead + noticeGap - performance.now();
  const read = () => {
    noticeTimer = null;
    lastNoticeRead = performance.now();
    refresh();
  };
  if (wait <= 0) read();
  else noticeTimer = setTimeout(read, wait);
}

function refresh() {
  if (reading) {
    readAgain = true;
    return reading;
  }
  reading = readStatus().finally(() => {
    reading = null;
  });
  return reading;
}

async function answer(id, accept, always) {
  try {
    $("share-result").textContent = await invoke("share_answer", { id, accept, always });
  } catch (e) {
    $("share-result").textContent = e;
  }
  refresh();
}

// One send at a time: a second click, or a key that reaches the button, while one is on its way
// would send the same box again. What went is read when Send is pressed, and only that is
// taken out afterwards: text typed and files added meanwhile stay for the next send.
let sending = false;

async function send() {
  if (sending) return;
  const box = $("share-text");
  const text = box.value;
  const paths = state.picked.slice();
  if (!paths.length && !text.trim()) {
    $("share-result").textContent = "Choose files or type something first.";
    return;
  }
  sending = true;
  // Marked, not disabled: a disabled button passes a press on to the page, which takes the
  // focus out of the text box.
  $("share-send").setAttribute("aria-disabled", "true");
  try {
    const reply = await invoke("share_send", {
      target: state.target,
      paths,
      text: text === "" ? null : text,
    });
    $("share-result").textContent = reply;
    state.picked = state.picked.filter((p) => !paths.includes(p));
    if (box.value.startsWith(text)) box.value = box.value.slice(text.length);
    drawPicked();
  } catch (e) {
    $("share-result").textContent = e;
  } finally {
    sending = false;
    $("share-send").removeAttribute("aria-disabled");
  }
  refresh();
}

// A failed change shows nothing; only a success is followed by a refresh.
async function quietly(cmd, args, then) {
  try {
    await invoke(cmd, args);
  } catch {
    return;
  }
  if (then) then();
}

function addPaths(paths) {
  for (const p of paths) {
    if (typeof p === "string" && !state.picked.includes(p)) state.picked.push(p);
  }
  drawPicked();
}

async function choose() {
  let answer;
  try {
    answer = await openDialog({ multiple: true });
  } catch {
    return;
  }
  addPaths(dialogPaths(answer));
}

// ---- drawing --------------------------------------------------------------------------------

// The status lists a bounded number of waiting batches and counts them all.
function waitingCount(s) {
  return Number.isInteger(s.waitingCount) ? Math.max(s.waitingCount, s.waiting.length) : s.waiting.length;
}

function drawBadge(count) {
  const badge = $("share-badge");
  badge.textContent = String(count);
  badge.hidden = count === 0;
}

function requestLine(batch) {
  const files = Array.isArray(batch.files) ? batch.files : [];
  const texts = Array.isArray(batch.texts) ? batch.texts : [];
  const colour = files.length ? kindColor(fileKind(files[0].name)) : kindColor("text");
  const parts = [
    ...files.map((f) => `${f.name} (${sizeText(f.size)})`),
    ...texts.map((t) => `"${cut(t, 60)}"`),
  ];
  if (Number(batch.more) > 0) parts.push(`and ${batch.more} more`);
  const controls = [];
  const fromPhone = !String(batch.from).endsWith("(PC)");
  let always = null;
  if (fromPhone) {
    const label = el("label", "share-always");
    always = el("input");
    always.type = "checkbox";
    label.append(always, " Always accept from here");
    controls.push(label);
  }
  const no = el("button", "pill small", "No thanks");
  no.addEventListener("click", () => answer(batch.id, false, false));
  const yes = el("button", "pill small accent", "Accept");
  yes.addEventListener("click", () => answer(batch.id, true, !!(always && always.checked)));
  const buttons = el("div", "share-buttons");
  buttons.append(no, yes);
  controls.push(buttons);
  const row = line(colour, `From ${batch.from}`, parts.join(", "), controls);
  row.classList.add("share-request");
  return row;
}

function drawTargets(s) {
  const ids = ["phones", ...s.peers.map((p) => p.id)];
  if (!ids.includes(state.target)) state.target = "phones";
  const buttons = [
    [s.devices.length ? "My phones" : "My phones (none yet)", "phones"],
    ...s.peers.map((p) => [String(p.name), p.id]),
  ].map(([label, id]) => {
    const b = el("button", "choice share-target", label);
    b.classList.toggle("selected", id === state.target);
    b.setAttribute("aria-pressed", String(id === state.target));
    b.addEventListener("click", () => {
      state.target = id;
      draw();
    });
    return b;
  });
  $("share-targets").replaceChildren(...buttons);
}

function drawPicked() {
  $("share-picked").replaceChildren(...state.picked.map((path) => {
    const chip = el("span", "chip");
    chip.title = path;
    chip.style.setProperty("--fc", kindColor(fileKind(path)));
    const x = el("button", "chip-x", "×");
    x.title = "Take it out";
    x.addEventListener("click", () => {
      state.picked = state.picked.filter((p) => p !== path);
      drawPicked();
    });
    chip.append(el("span", "swatch"), el("span", "chip-name", baseName(path)), x);
    return chip;
  }));
}

function drawDevices(s) {
  const list = s.devices.map((d) => {
    const label = el("label", "share-always");
    const box = el("input");
    box.type = "checkbox";
    box.checked = !!d.autoAccept;
    box.addEventListener("change", () =>
      quietly("share_device", { token: d.token, autoAccept: box.checked, remove: false }));
    label.append(box, " Always accept");
    const remove = linkButton("Remove", () => quietly("share_device", { token: d.token, remove: true }, refresh), "danger");
    return line(kindColor("text"), String(d.name), Number(d.lastSeen) ? `seen ${ageText(d.lastSeen)}` : "", [label, remove]);
  });
  $("share-devices").replaceChildren(...(list.length ? list : [emptyLine("None yet. Scan the QR code with your phone.")]));
}

function drawPeers(s) {
  const list = s.peers.map((p) => line("var(--photo)", String(p.name), "Quillfern on this Wi-Fi"));
  $("share-peers").replaceChildren(...(list.length
    ? list : [emptyLine("None found. Other PCs show up here when Quillfern's sharing is on there too.")]));
}

function drawOutbox(s) {
  $("share-clear").hidden = s.outbox.length === 0;
  const list = s.outbox.map((item) => {
    const isText = item.kind === "text";
    const x = linkButton("×", () => quietly("share_outbox_remove", { id: item.id }, refresh), "share-x");
    x.title = "Take it back";
    return line(
      isText ? kindColor("text") : kindColor(fileKind(item.name)),
      isText ? cut(item.text, 70) : String(item.name),
      isText ? ageText(item.time) : `${sizeText(item.size)} · ${ageText(item.time)}`,
      [x],
    );
  });
  $("share-outbox").replaceChildren(...(list.length
    ? list : [emptyLine("Nothing. Send something to your phone and it waits here until you open Quillfern there.")]));
}

function drawHistory(s) {
  const list = s.history.map((h) => line(h.ok ? "var(--photo)" : "var(--pdf)", String(h.text), ageText(h.time)));
  $("share-history").replaceChildren(...(list.length ? list : [emptyLine("Nothing sent or received yet.")]));
}

function draw() {
  const s = state.status;
  if (!s) return;
  for (const key of ["devices", "peers", "waiting", "outbox", "history"]) {
    if (!Array.isArray(s[key])) s[key] = [];
  }
  $("share-on").checked = !!s.enabled;
  $("share-state").textContent = s.enabled
    ? `On. Your phone and other PCs on this Wi-Fi can find this PC as "${s.pcName}".`
    : "Off. Turn on to connect your phone.";
  $("share-body").hidden = !s.enabled;
  const waiting = waitingCount(s);
  drawBadge(waiting);
  if (!s.enabled) return;

  $("share-waiting").hidden = waiting === 0;
  const unlisted = waiting - s.waiting.length;
  $("share-requests").replaceChildren(...s.waiting.map(requestLine),
    ...(unlisted > 0 ? [el("p", "muted share-empty share-more", `and ${unlisted} more`)] : []));
  // The one piece of markup on the page: the QR code the program drew itself.
  $("share-qr").innerHTML = typeof s.qrSvg === "string" ? s.qrSvg : "";
  $("share-address").textContent = String(s.address ?? "");
  drawTargets(s);
  drawPicked();
  drawDevices(s);
  drawPeers(s);
  drawOutbox(s);
  drawHistory(s);
}

// ---- start ----------------------------------------------------------------------------------

export function startShare() {
  $("share-on").addEventListener("change", async () => {
    const on = $("share-on").checked;
    try {
      await invoke("share_enable", { on });
    } catch (e) {
      $("share-state").textContent = e;
    }
    refresh();
  });
  $("share-choose").addEventListener("click", choose);
  // Pressing Send leaves the focus in the text box, so keys still on their way there (a slow
  // input method) land in it instead of on the button, where a space or Enter would press it.
  $("share-send").addEventListener("mousedown", (e) => e.preventDefault());
  $("share-send").addEventListener("click", send);
  $("share-clear").addEventListener("click", () => quietly("share_outbox_remove", { id: null }, refresh));
  $("share-folder").addEventListener("click", () => {
    if (state.status && state.status.folder) reveal(state.status.folder);
  });
  document.addEventListener("share-drop", (e) => addPaths(Array.isArray(e.detail) ? e.detail : []));
  document.addEventListener("page-shown", (e) => {
    state.shown = e.detail === "share";
    if (state.shown) refresh();
  });
  setInterval(() => {
    if (state.shown) refresh();
  }, 30000);
  listen("share-changed", refreshOnNotice);
  return refresh();
}
