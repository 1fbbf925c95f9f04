// The Settings page: every change is saved at once, then the page shows what is stored.
import { invoke } from "./filetypes.js";
import { whenShown, updateKeyLabels } from "./shell.js";

const $ = (id) => document.getElementById(id);

let last = null;
// The settings known to be stored: the last load's, or what the last accepted save sent.
let storedSettings = null;
let toastTimer = 0;
// Each save starts a new generation; a load asked for before the latest save began would show
// settings older than the controls and undo the user's newest change, so it is dropped.
let generation = 0;
// Saves go one at a time, each built from the controls when its turn comes, so a change made
// while a refused save is under way is sent once that save's refused values are put back.
let saving = Promise.resolve();
// Typed into the exclusions box since its text was last saved or filled: a load keeps that text.
let excludedEdited = false;

function toast(text, error) {
  const t = $("settings-toast");
  t.textContent = text;
  t.classList.toggle("error", !!error);
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    t.hidden = true;
  }, 2200);
}

// Fills a key list. A stored key that is not among the rows stays selectable as it is, so the
// next save sends it back unchanged rather than an empty key that would drop a working shortcut.
function fillKeys(select, rows, stored) {
  const options = rows.map(([value, label]) => new Option(label, value));
  if (!rows.some(([value]) => value === stored)) options.push(new Option(stored, stored));
  select.replaceChildren(...options);
  select.value = stored;
}

export async function loadSettings() {
  const asked = generation;
  let result;
  try {
    result = await invoke("settings_get");
  } catch {
    return;
  }
  if (asked !== generation) return;
  last = result;
  storedSettings = result.settings;
  const s = result.settings;
  fillKeys($("set-wheel"), result.wheelKeys, s.wheelKey);
  fillKeys($("set-gallery"), result.galleryKeys, s.galleryKey);
  $("set-autostart").checked = !!result.startWithWindows;
  $("set-showwindow").checked = !!s.showWindowOnStart;
  $("set-record").checked = !!s.recordClipboard;
  $("set-savecopies").checked = !!s.saveCopies;

  const limit = $("set-limit");
  const stored = String(s.historyLimit);
  if (![...limit.options].some((o) => o.value === stored)) limit.append(new Option(stored, stored));
  limit.value = stored;

  // Text being typed stays; leaving the box saves it.
  if (!excludedEdited) $("set-excluded").value = s.excludedApps.join("\n");

  const status = $("tools-status");
  const ready = !!result.videoToolsReady;
  // A build without a download address can only point at the system's packages.
  const downloadable = !!result.videoToolsDownload;
  status.textContent = ready ? "✓ Ready" : downloadable ? "Not downloaded yet" : "Not installed";
  status.classList.toggle("ready", ready);
  $("tools-download").hidden = ready || !downloadable;
  $("tools-about").hidden = !downloadable;
  $("tools-install").hidden = downloadable;

  updateKeyLabels(result);
}

// Each stored setting and how its control reads and shows it.
const controls = {
  wheelKey: ["set-wheel", "value", String, String],
  galleryKey: ["set-gallery", "value", String, String],
  recordClipboard: ["set-record", "checked", Boolean, Boolean],
  saveCopies: ["set-savecopies", "checked", Boolean, Boolean],
  historyLimit: ["set-limit", "value", Number, String],
  excludedApps: ["set-excluded", "value", (text) => text.split(/\r?\n/), (list) => list.join("\n")],
  showWindowOnStart: ["set-showwindow", "checked", Boolean, Boolean],
};

function controlsAsSettings() {
  const settings = {};
  for (const [key, [id, prop, read]] of Object.entries(controls)) settings[key] = read($(id)[prop]);
  return settings;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// A save is refused for its keys (the other settings are cleaned, not refused): a refused key
// goes back to the stored one where its list still shows it, so the next save doesn't repeat it.
function putBackKeys(sent) {
  const now = controlsAsSettings();
  for (const key of ["wheelKey", "galleryKey"]) {
    const [id, prop, , show] = controls[key];
    if (same(now[key], sent[key]) && !same(sent[key], storedSettings[key])) $(id)[prop] = show(storedSettings[key]);
  }
}

async function saveNow(mine) {
  const sent = controlsAsSettings();
  excludedEdited = false;
  try {
    await invoke("settings_set", { settings: sent });
    storedSettings = sent;
    toast("Saved", false);
  } catch (e) {
    putBackKeys(sent);
    toast(e, true);
  }
  // A newer save reloads for itself.
  if (mine === generation) await loadSettings();
}

function save() {
  if (!last) return;
  const mine = ++generation;
  saving = saving.then(() => saveNow(mine));
  return saving;
}

async function setAutostart() {
  ++generation;
  try {
    await invoke("autostart_set", { on: $("set-autostart").checked });
    toast("Saved", false);
  } catch (e) {
    toast(e, true);
  }
}

const clearLabel = "Clear all recent copies";
let clearArmed = 0;

async function clearHistory() {
  const button = $("set-clear-history");
  if (!clearArmed) {
    button.textContent = "Click again to clear";
    clearArmed = setTimeout(() => {
      clearArmed = 0;
      button.textContent = clearLabel;
    }, 3000);
    return;
  }
  clearTimeout(clearArmed);
  clearArmed = 0;
  button.textContent = clearLabel;
  try {
    await invoke("clip_clear");
  } catch {
    return;
  }
  toast("Recent copies cleared", false);
}

async function download() {
  const button = $("tools-download");
  button.disabled = true;
  button.textContent = "Downloading… (about 80 MB)";
  try {
    await invoke("tools_download");
    toast("Video tools ready", false);
  } catch (e) {
    toast(e, true);
  }
  button.disabled = false;
  button.textContent = "Download now";
  await loadSettings();
}

async function openCrashLog() {
  const status = $("crash-status");
  try {
    status.textContent = await invoke("open_crash_log");
  } catch (e) {
    status.textContent = e;
  }
}

export function startSettings() {
  whenShown("settings", loadSettings);
  for (const id of ["set-wheel", "set-gallery", "set-record", "set-savecopies", "set-limit", "set-showwindow"]) {
    $(id).addEventListener("change", save);
  }
  // A textarea fires "change" only when it loses the focus after an edit.
  $("set-excluded").addEventListener("change", save);
  $("set-excluded").addEventListener("input", () => {
    excludedEdited = true;
  });
  $("set-autostart").addEventListener("change", setAutostart);
  $("set-clear-history").addEventListener("click", clearHistory);
  $("tools-download").addEventListener("click", download);
  $("open-crash").addEventListener("click", openCrashLog);
}
