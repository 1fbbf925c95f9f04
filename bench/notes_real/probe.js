// Added to every page of the real program by notes_real.sh (QUILLFERN_BENCH_SCRIPT): tells on the
// console (standard error, with QUILLFERN_TRACE_BRIDGE) what the page shows and when, as lines
//   qf-bench shown NAME MS      the first frame in which NAME holds, MS after the input (or the
//                               event) that started it, by the page's clock
//   qf-bench rects JSON         where the Notes page's controls are, in window pixels
// The driver stamps each line as it arrives; the page's own figures are kept beside.
(() => {
  const say = (text) => console.log(`qf-bench ${text}`);
  const main = location.pathname.endsWith("/index.html") || location.pathname === "/";
  const gallery = location.pathname.endsWith("/gallery.html");
  if (!main && !gallery) return;
  const $ = (id) => document.getElementById(id);

  // Watches frames from `start` (a page time) for up to a minute, telling each check the first
  // frame it holds in.
  function watch(start, checks) {
    const left = new Map(Object.entries(checks));
    const until = performance.now() + 60000;
    const frame = () => {
      const now = performance.now();
      for (const [name, test] of left) {
        let holds = false;
        try { holds = test(); } catch { holds = false; }
        if (holds) {
          left.delete(name);
          say(`shown ${name} ${(now - start).toFixed(1)}`);
          // Where things are once a page's entrance has settled.
          if (main) setTimeout(rects, 400);
        }
      }
      if (left.size && now < until) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }

  function box(el) {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  }
  function rects() {
    const entries = [...document.querySelectorAll("#sn-list .sn-entry")]
      .map((e) => ({ name: e.querySelector("b")?.textContent, at: box(e), top: e.getBoundingClientRect().top }))
      .filter((e) => e.top >= $("sn-list").getBoundingClientRect().top && e.at[1] < $("sn-list").getBoundingClientRect().bottom)
      .slice(0, 8).map(({ name, at }) => ({ name, at }));
    say(`rects ${JSON.stringify({
      tab: box(document.querySelector('.tab[data-tab="snippets"]')), home: box(document.querySelector('.tab[data-tab="home"]')),
      add: box($("sn-new")), name: box($("sn-name")), text: box($("sn-text")), save: box($("sn-save")), entries })}`);
  }

  if (main) {
    const notesShown = () => $("tab-snippets") && !$("tab-snippets").hidden &&
      document.querySelectorAll("#sn-list .sn-entry").length > 0;
    let saveClicks = 0;
    // What each input is waiting for, from where it lands.
    addEventListener("click", (e) => {
      if (!e.isTrusted) return;
      const start = performance.now();
      const target = e.target instanceof Element ? e.target : null;
      const entry = target?.closest(".sn-entry");
      if (target?.closest('.tab[data-tab="snippets"]')) watch(start, { "notes-list": notesShown });
      else if (entry) {
        const name = entry.querySelector("b").textContent;
        watch(start, { fields: () => $("sn-name").value === name && entry.classList.contains("selected") });
      } else if (target?.closest("#sn-save")) {
        const status = $("sn-status");
        if (status) status.textContent = "";
        // Only the last click's: one that Save refused never tells of a later one.
        const click = ++saveClicks;
        watch(start, { saved: () => saveClicks === click && $("sn-status")?.textContent === "Saved ✓" });
      } else if (target?.closest("#sn-new")) {
        watch(start, { cleared: () => $("sn-name").value === "" && $("sn-text").value === "" &&
                                     document.activeElement === $("sn-name") });
      }
    }, { capture: true });
    addEventListener("keydown", (e) => {
      if (!e.isTrusted || !e.ctrlKey || e.key.toLowerCase() !== "s") return;
      const status = $("sn-status");
      if (status) status.textContent = "";
      watch(performance.now(), { saved: () => $("sn-status")?.textContent === "Saved ✓" });
    }, { capture: true });
    // Each key typed into the editor: the frame that shows the field's new length.
    addEventListener("input", (e) => {
      if (!e.isTrusted || !(e.target.id === "sn-name" || e.target.id === "sn-text")) return;
      const field = e.target;
      const length = field.value.length;
      watch(performance.now(), { [`${field.id}=${length}`]: () => field.value.length >= length });
    }, { capture: true });
    addEventListener("load", () => setTimeout(() => { if ($("sn-list")) rects(); }, 500));
    addEventListener("DOMContentLoaded", () => watch(performance.now(), {
      page: () => !document.body.classList.contains("starting") }));
  }

  if (gallery) {
    // From the host's gallery-open to the frame with all its lists redrawn and a card shown.
    const reloads = () => Number(document.body.dataset.reloads || 0);
    const loadingShown = () => { const e = $("empty"); return e && !e.hidden && e.textContent === "Loading…"; };
    addEventListener("DOMContentLoaded", () => {
      watch(performance.now(), { loading: loadingShown });
      window.__QF__.listen("gallery-open", () => {
        const before = reloads();
        watch(performance.now(), {
          lists: () => reloads() >= before + 3 && !!document.querySelector("#strip .card"),
        });
      });
    });
  }
})();
