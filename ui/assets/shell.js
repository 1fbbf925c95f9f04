// The main window's frame: page switching, the key labels and where dropped files go.
// The pages of other areas import from here to be shown, to hear "page-shown" and to take drops.
import { invoke, listen, onDragDrop } from "./filetypes.js";

const loaders = new Map();
let homeDrop = () => {};

// Runs `load` each time the named page is shown, before "page-shown" goes out.
export function whenShown(name, load) {
  loaders.set(name, load);
}

// Every switch goes through here: tabs, "open-tab", the sidebar link, "open-trim".
export function showPage(name) {
  for (const tab of document.querySelectorAll(".tab")) {
    tab.classList.toggle("active", tab.dataset.tab === name);
  }
  for (const page of document.querySelectorAll(".page")) {
    page.hidden = page.id !== `tab-${name}`;
  }
  const load = loaders.get(name);
  if (load) load();
  document.dispatchEvent(new CustomEvent("page-shown", { detail: name }));
}

export function shownPage() {
  const page = document.querySelector(".page:not([hidden])");
  return page ? page.id.slice("tab-".length) : "";
}

// A key's label as the caps show it: "Alt + ` (left of 1)" becomes "Alt+`".
export function keyLabel(key, rows) {
  const row = (rows || []).find((r) => r[0] === key);
  let text = (row ? row[1] : String(key)).replace(/ /g, "");
  const open = text.indexOf("(");
  const close = text.lastIndexOf(")");
  if (open >= 0 && close > open) text = text.slice(0, open) + text.slice(close + 1);
  return text;
}

// The stored keys as last read, for the caps of pages laid out after that.
let keyLabels = null;

// Puts the stored keys into every key cap of the page, from a settings_get result.
export function updateKeyLabels(result) {
  keyLabels = {
    wheel: keyLabel(result.settings.wheelKey, result.wheelKeys),
    gallery: keyLabel(result.settings.galleryKey, result.galleryKeys),
  };
  document.getElementById("side-wheel-key").textContent = keyLabels.wheel;
  document.getElementById("side-gallery-key").textContent = keyLabels.gallery;
  fillKeyCaps(document);
}

// A page whose script runs after the keys were read lays its caps out with the default keys.
export function fillKeyCaps(root) {
  if (!keyLabels) return;
  for (const el of root.querySelectorAll(".wheel-key")) el.textContent = keyLabels.wheel;
  for (const el of root.querySelectorAll(".gallery-key")) el.textContent = keyLabels.gallery;
}

// Home takes every drop that the Share page doesn't.
export function setHomeDrop(handler) {
  homeDrop = handler;
}

function dropTarget(shareShowing) {
  return document.getElementById(shareShowing ? "share-pick" : "drop");
}

function onDrag(event) {
  const shareShowing = shownPage() === "share";
  const target = dropTarget(shareShowing);
  if (event.type === "enter" || event.type === "over") {
    if (target) target.classList.add("hover");
    return;
  }
  if (target) target.classList.remove("hover");
  if (event.type !== "drop") return;
  const paths = Array.isArray(event.paths) ? event.paths : [];
  if (shareShowing) {
    document.dispatchEvent(new CustomEvent("share-drop", { detail: paths }));
  } else {
    homeDrop(paths);
  }
}

export function startShell() {
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => showPage(tab.dataset.tab));
  }
  document.getElementById("side-all").addEventListener("click", () => showPage("shortcuts"));
  listen("open-tab", (name) => showPage(String(name)));
  onDragDrop(onDrag);
  // The caps keep "Alt+Q" and "Alt+V" when the settings can't be read.
  return invoke("settings_get").then(updateKeyLabels, () => {});
}
