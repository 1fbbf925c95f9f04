// The gallery page's wording and rules as plain functions: what a card says, what it is
// found by, which changes its menu offers. No DOM here, so node can check them alone.
import { fileKind, kindColor, relativeTime } from "./filetypes.js";

// Programs as people know them, by the lower-cased name of the program that owned the copy.
const programNames = new Map([
  ["chrome", "Chrome"], ["msedge", "Edge"], ["firefox", "Firefox"], ["brave", "Brave"],
  ["opera", "Opera"], ["winword", "Word"], ["excel", "Excel"], ["powerpnt", "PowerPoint"],
  ["outlook", "Outlook"], ["onenote", "OneNote"], ["explorer", "File Explorer"],
  ["notepad", "Notepad"], ["code", "VS Code"], ["snippingtool", "Snipping Tool"],
  ["teams", "Teams"], ["ms-teams", "Teams"], ["slack", "Slack"], ["discord", "Discord"],
  ["whatsapp", "WhatsApp"], ["spotify", "Spotify"], ["figma", "Figma"], ["acrobat", "Acrobat"],
  ["acrord32", "Acrobat Reader"],
  // The same programs, and their neighbours, under the names they run by on Linux.
  ["google-chrome", "Chrome"], ["chrome-browser", "Chrome"], ["chromium", "Chromium"],
  ["chromium-browser", "Chromium"], ["firefox-esr", "Firefox"], ["firefox-bin", "Firefox"],
  ["brave-browser", "Brave"], ["microsoft-edge", "Edge"], ["vivaldi-bin", "Vivaldi"],
  ["epiphany", "Web"], ["code-oss", "VS Code"], ["codium", "VSCodium"],
  ["soffice.bin", "LibreOffice"], ["libreoffice", "LibreOffice"], ["thunderbird", "Thunderbird"],
  ["evolution", "Evolution"], ["nautilus", "Files"], ["nemo", "Nemo"], ["caja", "Caja"],
  ["thunar", "Thunar"], ["dolphin", "Dolphin"], ["pcmanfm", "PCManFM"], ["pcmanfm-qt", "PCManFM"],
  ["gedit", "Text Editor"], ["gnome-text-editor", "Text Editor"], ["kate", "Kate"],
  ["kwrite", "KWrite"], ["mousepad", "Mousepad"], ["xed", "Xed"], ["pluma", "Pluma"],
  ["gnome-terminal-server", "Terminal"], ["gnome-terminal", "Terminal"], ["konsole", "Konsole"],
  ["xfce4-terminal", "Terminal"], ["mate-terminal", "Terminal"], ["tilix", "Tilix"],
  ["kitty", "kitty"], ["alacritty", "Alacritty"], ["xterm", "XTerm"], ["evince", "Document Viewer"],
  ["okular", "Okular"], ["eog", "Image Viewer"], ["gimp", "GIMP"], ["gimp-2.10", "GIMP"],
  ["inkscape", "Inkscape"], ["obsidian", "Obsidian"], ["telegram-desktop", "Telegram"],
  ["signal-desktop", "Signal"], ["zoom", "Zoom"], ["vlc", "VLC"], ["gnome-screenshot", "Screenshot"],
  ["flameshot", "Flameshot"], ["spectacle", "Spectacle"], ["slack-desktop", "Slack"],
]);

export function sourceName(source) {
  if (source == null || source === "") return "";
  const known = programNames.get(String(source).toLowerCase());
  return known || String(source);
}

const fileIcons = [
  ["📕", ["pdf"]],
  ["📝", ["doc", "docx", "txt", "md"]],
  ["📊", ["xls", "xlsx", "csv"]],
  ["📽️", ["ppt", "pptx"]],
  ["🗜️", ["zip", "rar", "7z"]],
  ["🎵", ["mp3", "wav", "m4a"]],
  ["🎬", ["mp4", "mov", "mkv"]],
  ["⚙️", ["exe", "msi"]],
];

export function fileIcon(name, folder = false) {
  if (folder) return "📁";
  const text = String(name || "");
  const dot = text.lastIndexOf(".");
  const ext = dot < 0 ? "" : text.slice(dot + 1).toLowerCase();
  for (const [icon, list] of fileIcons) if (list.includes(ext)) return icon;
  return "📄";
}

// The name of a path: what follows its last "\" or "/".
export function baseName(path) {
  const text = String(path || "");
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1);
}

export function sizeText(bytes) {
  const b = Number(bytes) || 0;
  if (b <= 0) return "";
  if (b > 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  if (b > 1e6) return `${(b / 1e6).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(b / 1000))} KB`;
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Whether a Date can hold the Unix second. A reminder may be due at any 64-bit second, far
// beyond the last day a Date knows (in the year 275760).
export function hasDate(seconds) {
  return Math.abs(seconds) <= 8.64e12;
}

// When a reminder is due, relative to `now` (both Unix seconds), in local time. Math.round
// rounds halves up, as the minute and hour counts want.
export function relativeDue(due, now) {
  const n = Math.round((due - now) / 60);
  if (n <= 0) {
    const m = -n;
    if (m === 0) return "due now";
    return m < 60 ? `due ${m} min ago` : `due ${Math.round(m / 60)} h ago`;
  }
  if (n < 60) return `in ${n} min`;
  if (!hasDate(due)) return "far in the future";
  const when = new Date(due * 1000);
  const today = new Date(now * 1000);
  if (sameDay(when, today)) return "today";
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
  if (sameDay(when, tomorrow)) return "tomorrow";
  return when.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
}

// The time of day of a Unix second in the locale's form, split into figures and day period;
// dashes for a second without a date.
export function timeOfDay(seconds) {
  if (!hasDate(seconds)) return { clock: "--:--", period: "" };
  const parts = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" })
    .formatToParts(new Date(seconds * 1000));
  const clock = parts.filter((p) => p.type !== "dayPeriod").map((p) => p.value).join("").trim();
  const period = parts.filter((p) => p.type === "dayPeriod").map((p) => p.value).join("");
  return { clock, period };
}

export function isDue(reminder, now) {
  return Number(reminder.due) <= now;
}

// The quick times of the reminder editor, in Unix seconds, from `now` (milliseconds).
export function quickTimes(nowMs) {
  const now = Math.floor(nowMs / 1000);
  const today = new Date(nowMs);
  const nine = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1, 9, 0, 0);
  return [
    ["10 min", now + 600],
    ["1 hour", now + 3600],
    ["3 hours", now + 10800],
    ["Tomorrow 9am", Math.floor(nine.getTime() / 1000)],
  ];
}

// A local date-and-time field's value ("2026-05-01T09:30") and back, to the minute. A second
// without a date leaves the field empty: the time stays as it is until one is picked.
export function fieldValue(seconds) {
  if (!hasDate(seconds)) return "";
  const d = new Date(seconds * 1000);
  const two = (v) => String(v).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function fieldSeconds(value) {
  const m = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(value || ""));
  if (!m) return 0;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), 0);
  const t = Math.floor(d.getTime() / 1000);
  return Number.isFinite(t) ? t : 0;
}

// The one web address a trimmed text is, if it is one.
export function isLink(text) {
  const t = String(text).trim();
  return /^(https?:\/\/|www\.)/i.test(t) && !/\s/.test(t);
}

const colourForms = [
  /^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i,
  /^rgba?\([0-9 .,%]*\)$/i,
  /^hsla?\([0-9 .,%deg]*\)$/i,
];

export function isColour(text) {
  const t = String(text).trim();
  return colourForms.some((form) => form.test(t));
}

// A note's text in pieces: plain runs and the fill-ins, which the card shows as chips.
const fillIns = { date: "date", isodate: "date", time: "time", weekday: "weekday", clipboard: "last copied" };

export function noteParts(text) {
  const parts = [];
  const re = /\{(date|isodate|time|weekday|clipboard)\}/g;
  let at = 0;
  for (let m; (m = re.exec(text)) !== null;) {
    if (m.index > at) parts.push({ text: text.slice(at, m.index) });
    parts.push({ chip: fillIns[m[1]] });
    at = m.index + m[0].length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

// The rows of the "Change it" menu for one clip: [action, label, hint].
export function menuRows(clip) {
  if (clip.kind === "image") {
    return [
      ["ocr", "Copy text from picture", "reads the words in it"],
      ["png", "Paste as PNG file", "for chats and folders"],
      ["jpg", "Paste as JPG file", "smaller file"],
      ["shrink", "Shrink to 1280 px", "then paste"],
      ["save", "Save to Pictures", "Pictures/Quillfern"],
    ];
  }
  if (clip.kind === "files") {
    return [["paths", "Paste full paths", "as text"], ["names", "Paste file names", "as text"]];
  }
  const t = String(clip.text || "").trim();
  const rows = [];
  if (t.startsWith("[") || t.startsWith("{")) {
    let parsed = true;
    try { JSON.parse(t); } catch { parsed = false; }
    if (parsed) rows.push(["json", "Tidy JSON", "indented"], ["jsonmin", "Compact JSON", "one line"]);
  }
  rows.push(["tidy", "Clean up spaces", "trim and squeeze"], ["upper", "UPPERCASE", ""],
    ["lower", "lowercase", ""], ["title", "Title Case", ""], ["oneline", "Join into one line", ""]);
  if (/[\r\n]/.test(t)) rows.push(["sort", "Sort lines", "A to Z"], ["dedupe", "Remove duplicate lines", ""]);
  if (/%[0-9a-f]{2}/i.test(t)) rows.push(["urldecode", "Decode URL", "%20 → space"]);
  rows.push(["urlencode", "Encode for URL", "space → %20"]);
  return rows;
}

// The words the search box finds an entry by, as stored.
function searchWords(tab, record) {
  if (tab === "saved") return [record.name || "", record.text || "", record.path || ""];
  if (tab === "recent") return [record.text || "", ...(record.files || []), sourceName(record.source)];
  return [record.text || ""];
}

// What the search box finds entries by: the words of each, joined and lower-cased, kept across
// keystrokes and reloads. Lower-casing 5,000 texts takes longer than a keystroke may; looking
// through them takes a few milliseconds. A reloaded record is lower-cased again only when one
// of its words changed.
export class SearchIndex {
  constructor() {
    this.byRecord = new WeakMap();  // record object -> text
    this.byId = new Map();          // "tab id" -> {words, text}
  }

  text(tab, record) {
    let text = this.byRecord.get(record);
    if (text !== undefined) return text;
    const words = searchWords(tab, record);
    const id = `${tab} ${record.id}`;
    const known = this.byId.get(id);
    if (known && known.words.length === words.length && known.words.every((w, i) => w === words[i])) {
      known.words = words;  // the reloaded record's own strings, so the old ones can go
      text = known.text;
    } else {
      text = words.join(" ").toLowerCase();
      this.byId.set(id, { words, text });
    }
    this.byRecord.set(record, text);
    return text;
  }

  // The records whose text holds the search, trimmed and lower-cased; all for an empty one.
  filter(tab, records, search) {
    const query = String(search || "").trim().toLowerCase();
    if (!query) return records;
    return records.filter((r) => this.text(tab, r).includes(query));
  }

  // A tab's list was replaced: the records it no longer has are forgotten.
  keep(tab, records) {
    const ids = new Set(records.map((r) => `${tab} ${r.id}`));
    for (const id of this.byId.keys()) if (id.startsWith(`${tab} `) && !ids.has(id)) this.byId.delete(id);
  }
}

export function filterEntries(tab, records, search) {
  return new SearchIndex().filter(tab, records, search);
}

// The Recent list brought up to date by the history's changes, in the order they came, one per
// clip: {gone: id} takes a clip out, {first: record} puts it first among the pinned clips or
// the others (the list holds the pinned ones first), in place of where it stood.
export function followChanges(list, changes) {
  const touched = new Set();
  const firsts = [];
  for (const change of changes) {
    if (change && change.first && typeof change.first === "object") {
      touched.add(change.first.id);
      firsts.unshift(change.first);  // the last put first stands first
    } else if (change && change.gone !== undefined) {
      touched.add(change.gone);
    }
  }
  const kept = list.filter((r) => r && !touched.has(r.id));
  const pinned = (r) => r.pinned === true;
  return [...firsts.filter(pinned), ...kept.filter(pinned), ...firsts.filter((r) => !pinned(r)), ...kept.filter((r) => !pinned(r))];
}

// The colour of a card's top bar.
export function cardColour(tab, record, now) {
  if (tab === "reminders") return isDue(record, now) ? "var(--ink)" : kindColor("text");
  if (record.kind === "image") return kindColor("photo");
  if (record.kind === "file") return kindColor(fileKind(record.path || record.name || ""));
  if (record.kind === "files") return kindColor(fileKind((record.files || [])[0] || ""));
  return kindColor("text");
}

// Ctrl+S: the stack with the id added at its end, or taken out when it was there.
export function toggleStacked(stack, id) {
  return stack.includes(id) ? stack.filter((s) => s !== id) : [...stack, id];
}

// What a card shows beneath a recent copy: the program and the age.
export function metaLine(clip, now) {
  const { name, age } = metaParts(clip, now);
  return name ? `${name} · ${age}` : age;
}

// The program a clip came from (empty when unknown) and its age, apart.
export function metaParts(clip, now) {
  return { name: sourceName(clip.source), age: relativeTime(Number(clip.copiedAt) || 0, now) };
}

// The caption of a picture: "Picture · 640×480", or "Picture" without a size.
export function pictureCaption(size) {
  return Array.isArray(size) && size.length === 2 ? `Picture · ${size[0]}×${size[1]}` : "Picture";
}

// A files clip's caption: the first name, and how many more, apart (the card shortens the name,
// never the count).
export function filesCaptionParts(files) {
  const list = files || [];
  if (!list.length) return { name: "", more: "" };
  return { name: baseName(list[0]), more: list.length > 1 ? ` + ${list.length - 1} more` : "" };
}

export function filesCaption(files) {
  const { name, more } = filesCaptionParts(files);
  return name + more;
}
