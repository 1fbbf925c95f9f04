// The Home page: greeting, the drop zone with the plan's choices and the custom converter,
// and the recent-activity list.
import {
  invoke, listen, openDialog, dialogPaths, reveal, fileKind, kindColor, familyColor, relativeTime, el,
} from "./filetypes.js";
import { groupIcon } from "./icons.js";
import { setHomeDrop } from "./shell.js";

const $ = (id) => document.getElementById(id);

// ---- greeting ------------------------------------------------------------------------------

export function greetingFor(hour) {
  if (hour < 5) return "Good night";
  if (hour < 12) return "Good morning";
  if (hour < 18) return "Good afternoon";
  return "Good evening";
}

// ---- chosen files and their plan ------------------------------------------------------------

let chosen = [];
let planRequest = 0;

export function addFiles(paths) {
  for (const p of paths) {
    if (typeof p === "string" && !chosen.includes(p)) chosen.push(p);
  }
  $("result").hidden = true;
  redraw();
}

function baseName(path) {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

function drawChips() {
  const chips = $("chips");
  chips.replaceChildren();
  for (const path of chosen.slice(0, 8)) {
    const chip = el("span", "chip");
    chip.title = path;
    chip.style.setProperty("--fc", kindColor(fileKind(path)));
    chip.append(el("i", "swatch"), el("span", "chip-name", baseName(path)));
    const remove = el("button", "chip-x", "×");
    remove.title = "Remove";
    remove.addEventListener("click", () => {
      chosen = chosen.filter((p) => p !== path);
      redraw();
    });
    chip.append(remove);
    chips.append(chip);
  }
  if (chosen.length > 8) chips.append(el("span", "chip more", `+ ${chosen.length - 8} more`));
}

function choiceButton(item) {
  const button = el("button", "choice", item.label);
  button.title = item.hint;
  button.dataset.id = item.id;
  button.addEventListener("click", () => runChoice(item, button));
  return button;
}

function choiceRow(heading, buttons) {
  const row = el("div", "choice-row");
  if (heading !== null) row.append(el("div", "row-head", heading));
  const wrap = el("div", "row-buttons");
  wrap.append(...buttons);
  row.append(wrap);
  return row;
}

function groupCard(group) {
  const card = el("div", "group-card");
  card.style.setProperty("--fc", familyColor(group.label));
  card.dataset.group = group.label;
  const head = el("div", "group-head");
  const words = el("div", "group-words");
  words.append(el("b", "", group.label), el("small", "", group.hint));
  head.append(groupIcon(group.label, "group-icon"), words);
  card.append(head);

  const children = group.children || [];
  const groups = children.filter((c) => c.children && c.children.length);
  const leaves = children.filter((c) => !c.children || !c.children.length);
  for (const sub of groups) card.append(choiceRow(sub.label, sub.children.map(choiceButton)));
  if (leaves.length) card.append(choiceRow(groups.length ? "Also" : null, leaves.map(choiceButton)));
  if (group.label === "Convert") {
    const custom = el("button", "choice custom-toggle", "Custom…");
    custom.title = "Pick format, width and quality yourself";
    custom.addEventListener("click", () => {
      $("custom").hidden = !$("custom").hidden;
    });
    card.append(choiceRow("Your way", [custom]));
  }
  return card;
}

async function drawPlan() {
  const ask = ++planRequest;
  let plan = null;
  try {
    plan = await invoke("wheel_plan", { paths: [...chosen] });
  } catch {
    plan = null;
  }
  // A later change has asked again; its answer wins.
  if (ask !== planRequest) return;
  $("chosen-title").textContent = plan ? plan.title : "";
  $("groups").replaceChildren(...(plan ? plan.top.map(groupCard) : []));
  if (busy) setChoicesDisabled(true);
}

function redraw() {
  const empty = chosen.length === 0;
  $("drop-empty").hidden = !empty;
  $("drop-full").hidden = empty;
  $("drop").classList.toggle("filled", !empty);
  if (empty) {
    planRequest++;
    return;
  }
  drawChips();
  drawPlan();
}

function clearFiles() {
  chosen = [];
  $("custom").hidden = true;
  $("result").hidden = true;
  redraw();
}

async function browse() {
  let answer = null;
  try {
    answer = await openDialog({ multiple: true });
  } catch {
    return;
  }
  const paths = dialogPaths(answer);
  if (paths.length) addFiles(paths);
}

// ---- running a choice and the result line ------------------------------------------------------

let busy = false;

function setChoicesDisabled(disabled) {
  for (const b of document.querySelectorAll("#groups .choice")) b.disabled = disabled;
}

export function showResult(message, created, failed) {
  const line = $("result");
  line.classList.toggle("bad", failed);
  line.replaceChildren(el("span", "result-text", (failed ? "⚠️ " : "✓ ") + message));
  if (created && created.length) {
    const show = el("button", "pill small", "Show in folder");
    show.addEventListener("click", () => reveal(created[0]));
    line.append(show);
  }
  line.hidden = false;
}

async function runChoice(item, button) {
  if (busy) return;
  busy = true;
  setChoicesDisabled(true);
  button.classList.add("busy");
  try {
    const result = await invoke("run_choice", { id: item.id, paths: [...chosen] });
    // Made nothing because its files failed: the message tells of a failure.
    const failed = result.failed > 0 && !(result.created && result.created.length);
    showResult(result.message, result.created, failed);
  } catch (e) {
    showResult(e, [], true);
  } finally {
    for (const b of document.querySelectorAll("#groups .choice.busy")) b.classList.remove("busy");
    busy = false;
    setChoicesDisabled(false);
  }
}

// ---- the custom converter ----------------------------------------------------------------------

const pictureExtensions = ["png", "jpg", "jpeg", "webp", "bmp", "gif", "tif", "tiff", "ico", "heic", "heif", "avif"];

function isPicture(path) {
  const pieces = path.split(".");
  return pictureExtensions.includes(pieces[pieces.length - 1].toLowerCase());
}

export function convertSummary(results) {
  const ok = results.filter((r) => r.output != null);
  const failed = results.length - ok.length;
  const s = ok.length === 1 ? "" : "s";
  if (failed === 0) return { message: `Converted ${ok.length} picture${s}.`, ok, warn: false };
  const firstError = results.find((r) => r.error != null);
  return {
    message: `Converted ${ok.length} picture${s}, ${failed} failed (${firstError ? firstError.error : ""}).`,
    ok,
    warn: ok.length === 0,
  };
}

function showQuality() {
  $("qualityLabel").hidden = $("format").value !== "jpg";
}

async function convert() {
  const go = $("go");
  const paths = chosen.filter(isPicture);
  const width = $("maxWidth").value;
  const options = {
    format: $("format").value,
    maxWidth: width === "" ? null : Number(width),
    quality: Number($("quality").value),
  };
  go.disabled = true;
  go.textContent = "Converting…";
  try {
    const results = await invoke("convert_images", { paths, options });
    const summary = convertSummary(Array.isArray(results) ? results : []);
    showResult(summary.message, summary.ok.map((r) => r.output), summary.warn);
  } catch (e) {
    showResult(e, [], true);
  } finally {
    go.disabled = false;
    go.textContent = "Convert";
  }
}

// ---- recent activity ---------------------------------------------------------------------------

export { relativeTime };

function activityRow(entry, now) {
  const row = el("div", "act-row");
  const arrow = entry.title.indexOf(" → ");
  const group = arrow >= 0 ? entry.title.slice(0, arrow) : entry.title;
  const words = el("div", "act-words");
  words.append(el("b", "act-title", entry.title), el("div", "act-message", entry.message));
  row.append(groupIcon(group, "act-icon"), words, el("span", "act-time", relativeTime(entry.time, now)));
  if (entry.files && entry.files.length) {
    const show = el("button", "pill small", "Show");
    show.addEventListener("click", () => reveal(entry.files[0]));
    row.append(show);
  }
  return row;
}

export async function loadActivity() {
  let list;
  try {
    list = await invoke("activity_list");
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  $("activity-empty").hidden = list.length > 0;
  $("clear-activity").hidden = list.length === 0;
  const now = Date.now() / 1000;
  $("activity").replaceChildren(...list.slice(0, 12).map((e) => activityRow(e, now)));
}

async function clearActivity() {
  try {
    await invoke("activity_clear");
  } catch {
    // The reload shows what is really stored.
  }
  loadActivity();
}

// ---- start -------------------------------------------------------------------------------------

export function startHome() {
  $("greeting").textContent = greetingFor(new Date().getHours());
  const icons = $("drop-icons");
  for (const label of ["Convert", "PDF", "Video", "Audio", "Organize"]) icons.append(groupIcon(label, "drop-icon"));

  $("open-gallery").addEventListener("click", () => invoke("gallery_open").catch(() => {}));
  $("browse").addEventListener("click", browse);
  $("clear-files").addEventListener("click", clearFiles);
  $("clear-activity").addEventListener("click", clearActivity);
  $("format").addEventListener("change", showQuality);
  $("quality").addEventListener("input", () => {
    $("qualityValue").textContent = $("quality").value;
  });
  $("go").addEventListener("click", convert);
  showQuality();
  setHomeDrop(addFiles);

  listen("activity-changed", loadActivity);
  setInterval(loadActivity, 60_000);
  return loadActivity();
}
