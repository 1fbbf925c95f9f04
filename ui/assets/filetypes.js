// Shared by every window's page: the bridge to the native side and the file-kind colours.
// The web host sets up window.__QF__ before any page script runs; these wrappers are the
// only place that touches it, so a page never depends on how calls travel.

function host() {
  const qf = window.__QF__;
  if (!qf) throw "The page bridge is not available.";
  return qf;
}

// Failures reach the page as one plain sentence, whatever the transport rejected with.
function sentence(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

// Calls a native command; resolves its JSON value or rejects with its sentence.
export async function invoke(cmd, args = {}) {
  try {
    return await host().invoke(cmd, args);
  } catch (e) {
    throw sentence(e);
  }
}

// Hears a native event; the handler gets the payload only. Resolves the unlisten function.
export async function listen(event, handler) {
  return host().listen(event, handler);
}

// The label of this page's window: "main", "wheel" or "gallery".
export function windowLabel() {
  return window.__QF__ ? window.__QF__.label : "";
}

// A URL under which the web view may load one local file (only files the native side allowed).
export function fileUrl(path) {
  return host().fileUrl(path);
}

// The open-file dialog: {multiple: true}, {multiple: false} or {directory: true}.
// Resolves null when cancelled, else one path or a list of paths.
export async function openDialog(options) {
  try {
    return await host().dialogOpen(options);
  } catch (e) {
    throw sentence(e);
  }
}

// The paths of a dialog answer as a list, whichever form it came in.
export function dialogPaths(answer) {
  if (answer == null) return [];
  return Array.isArray(answer) ? answer.filter((p) => typeof p === "string") : [String(answer)];
}

// Shows one file or folder in the file manager, selected. A failure shows nothing.
export async function reveal(path) {
  try {
    await host().reveal(path);
  } catch {
    // The item may be gone; there is nothing useful to tell.
  }
}

// Files dragged over this window: handler({type, paths, position}).
export function onDragDrop(handler) {
  host().onDragDrop(handler);
}

// A native message box with one text and an OK button.
export function showAlert(text) {
  host().alert(text);
}

// How long ago a Unix second was, as the activity list and the gallery's cards say it.
export function relativeTime(time, nowSeconds) {
  const age = Math.max(0, Math.floor(nowSeconds - time));
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)} min ago`;
  if (age < 86400) return `${Math.floor(age / 3600)} h ago`;
  const days = Math.floor(age / 86400);
  return days === 1 ? "yesterday" : `${days} days ago`;
}

// A new element with a class and, when given, its text (always as text, never as markup).
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Kinds only colour things on the pages; which actions a file offers is decided natively.
export const kindExtensions = [
  ["photo", ["jpg", "jpeg", "png", "webp", "gif", "bmp", "tif", "tiff", "ico", "heic", "heif", "avif"]],
  ["pdf", ["pdf"]],
  ["video", ["mp4", "mov", "mkv", "avi", "webm", "wmv", "m4v", "flv"]],
  ["sound", ["mp3", "wav", "m4a", "flac", "ogg", "aac", "wma", "opus"]],
  ["zip", ["zip", "7z", "rar"]],
];

// Only the text after the last dot counts, even when that dot is in a folder name.
export function fileKind(nameOrPath) {
  const pieces = String(nameOrPath).split(".");
  const ext = pieces[pieces.length - 1].toLowerCase();
  for (const [kind, list] of kindExtensions) {
    if (list.includes(ext)) return kind;
  }
  return "text";
}

export function kindColor(kind) {
  return kind === "text" ? "var(--text-c)" : `var(--${kind})`;
}

const familyColors = {
  Convert: "var(--photo)",
  Tools: "var(--text-c)",
  PDF: "var(--pdf)",
  Video: "var(--video)",
  Audio: "var(--sound)",
  Organize: "var(--zip)",
};

export function familyColor(label) {
  return Object.hasOwn(familyColors, label) ? familyColors[label] : "#ffffff";
}
