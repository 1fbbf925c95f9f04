// The Trim page of the main window: play a file, mark where to cut, and cut it natively.
// It has no tab; "open-trim" (sent by the wheel's Video → Trim) brings it up with one path.
import { invoke, listen, fileUrl, reveal } from "./filetypes.js";
import { showPage } from "./shell.js";

const MIN_GAP = 0.1;
// The range's span while a file's length is unknown.
const UNKNOWN_SPAN = 100;

const markup = `
  <header class="trim-head">
    <h1>Trim</h1>
    <p class="lead trim-name" id="trim-name"></p>
  </header>
  <section class="card glass trim-card">
    <video id="trim-video" preload="metadata"></video>
    <p class="muted" id="trim-nopreview" hidden>This file can't be previewed here, but you can still choose the times below.</p>
    <div class="trim-range" id="trim-range">
      <div class="trim-track">
        <div class="trim-sel" id="trim-sel"></div>
        <div class="trim-playhead" id="trim-playhead"></div>
      </div>
      <input type="range" id="trim-start" min="0" max="100" step="0.1" value="0" aria-label="Start">
      <input type="range" id="trim-end" min="0" max="100" step="0.1" value="100" aria-label="End">
    </div>
    <div class="trim-times">
      <span>Start <b id="trim-start-label">0:00.0</b></span>
      <span class="trim-length" id="trim-length"></span>
      <span>End <b id="trim-end-label">0:00.0</b></span>
    </div>
    <div class="trim-buttons">
      <button class="pill" id="trim-set-start">⇤ Start here</button>
      <button class="pill" id="trim-play">▶ Play selection</button>
      <button class="pill" id="trim-set-end">End here ⇥</button>
      <button class="primary trim-go" id="trim-go">Trim</button>
    </div>
    <div class="trim-result" id="trim-result" hidden></div>
  </section>`;

// 65.3 gives "1:05.3", 727.5 gives "12:07.5".
export function clockText(seconds) {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${(seconds - minutes * 60).toFixed(1).padStart(4, "0")}`;
}

// The text after the last "/" or "\".
export function baseName(path) {
  return String(path).split(/[\\/]/).pop();
}

export function startTrim() {
  const page = document.getElementById("tab-trim");
  if (!page || page.dataset.ready) return;
  page.dataset.ready = "1";
  page.innerHTML = markup;
  const sheet = document.createElement("link");
  sheet.rel = "stylesheet";
  sheet.href = "/assets/trim.css";
  document.head.appendChild(sheet);

  const $ = (id) => document.getElementById(id);
  const video = $("trim-video");
  const start = $("trim-start");
  const end = $("trim-end");
  const go = $("trim-go");
  const result = $("trim-result");
  let path = "";
  let playingSelection = false;

  const span = () => {
    const m = Number(start.max);
    return m > 0 ? m : 1;
  };

  function refresh() {
    let s = Number(start.value);
    let e = Number(end.value);
    if (s > e - MIN_GAP) {
      if (document.activeElement === start) {
        start.value = Math.max(0, e - MIN_GAP);
        s = Number(start.value);
      } else {
        end.value = s + MIN_GAP;
        e = Number(end.value);
      }
    }
    const m = span();
    $("trim-sel").style.left = `${(s / m) * 100}%`;
    $("trim-sel").style.width = `${((e - s) / m) * 100}%`;
    $("trim-start-label").textContent = clockText(s);
    $("trim-end-label").textContent = clockText(e);
    $("trim-length").textContent = `${(e - s).toFixed(1)} s kept`;
  }

  function setRange(duration) {
    start.max = duration;
    end.max = duration;
    start.value = 0;
    end.value = duration;
    refresh();
  }

  function seek(seconds) {
    try {
      video.currentTime = seconds;
    } catch {
      // Nothing loaded to seek in.
    }
  }

  listen("open-trim", (payload) => {
    path = String(payload);
    showPage("trim");
    $("trim-name").textContent = baseName(path);
    result.hidden = true;
    $("trim-nopreview").hidden = true;
    video.hidden = false;
    playingSelection = false;
    // Back to the first-use range until this file's length is known: the last file's times
    // mean nothing for this one, and may lie past its end.
    setRange(UNKNOWN_SPAN);
    video.src = fileUrl(path);
    video.load();
  });

  video.addEventListener("loadedmetadata", () => {
    if (Number.isFinite(video.duration)) setRange(video.duration);
  });

  video.addEventListener("error", async () => {
    if (!path) return;
    const asked = path;
    video.hidden = true;
    $("trim-nopreview").hidden = false;
    let duration = null;
    try {
      duration = await invoke("media_duration", { path: asked });
    } catch {
      // The command never fails; an answer that doesn't come leaves the range as it is.
    }
    if (asked === path && typeof duration === "number" && duration !== 0) setRange(duration);
  });

  start.addEventListener("input", () => {
    refresh();
    seek(Number(start.value));
  });
  end.addEventListener("input", () => {
    refresh();
    seek(Number(end.value));
  });

  $("trim-set-start").addEventListener("click", () => {
    start.value = video.currentTime;
    refresh();
  });
  $("trim-set-end").addEventListener("click", () => {
    end.value = video.currentTime;
    refresh();
  });
  $("trim-play").addEventListener("click", () => {
    seek(Number(start.value));
    playingSelection = true;
    video.play().catch(() => {
      playingSelection = false;
    });
  });

  video.addEventListener("timeupdate", () => {
    $("trim-playhead").style.left = `${(video.currentTime / span()) * 100}%`;
    if (playingSelection && video.currentTime >= Number(end.value)) {
      video.pause();
      playingSelection = false;
    }
  });

  go.addEventListener("click", async () => {
    go.disabled = true;
    go.textContent = "Trimming…";
    video.pause();
    result.replaceChildren();
    try {
      const done = await invoke("trim_video", { path, start: Number(start.value), end: Number(end.value) });
      result.classList.remove("error");
      result.append(`✓ ${done.message}`);
      const created = Array.isArray(done.created) ? done.created : [];
      if (created.length > 0) {
        const show = document.createElement("button");
        show.className = "pill small";
        show.id = "trim-reveal";
        show.textContent = "Show in folder";
        show.addEventListener("click", () => reveal(created[0]));
        result.append(" ", show);
      }
    } catch (e) {
      result.classList.add("error");
      result.append(`⚠️ ${e}`);
    }
    result.hidden = false;
    go.disabled = false;
    go.textContent = "Trim";
  });
}

startTrim();
