// Added to the real program's pages by bench/share/page_stall.py (QUILLFERN_BENCH_SCRIPT): on the
// main page, tells on the console (with QUILLFERN_TRACE_BRIDGE) as lines "qf-bench ...":
//   tabs X Y X Y         where the Home and the Share tabs are, in window pixels
//   badge N              the waiting count on the tab's badge, each time it changes
//   shown BADGE LINES    the first frame with the Share page shown and its waiting list drawn,
//                        each time the page is shown again
//   accepted NAME        a batch holding file NAME ("pc-stall-...") accepted from its line
// Each batch of a "pc-stall-" file is accepted with its Accept button once its line shows on the
// open page, as the user would.
(() => {
  if (!location.pathname.endsWith("/index.html") && location.pathname !== "/") return;
  const say = (text) => console.log(`qf-bench ${text}`);
  const accepted = new Set();
  let tabsTold = false;
  let badge = null;
  let shown = false;
  const centre = (name) => {
    const r = document.querySelector(`.tab[data-tab="${name}"]`)?.getBoundingClientRect();
    return r?.width ? `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}` : null;
  };
  const look = () => {
    if (!tabsTold && centre("home") && centre("share")) {
      tabsTold = true;
      say(`tabs ${centre("home")} ${centre("share")}`);
    }
    const count = document.getElementById("share-badge")?.textContent;
    if (count && count !== badge) say(`badge ${(badge = count)}`);
    const page = document.getElementById("tab-share");
    const lines = document.querySelectorAll("#share-requests .share-request");
    if (page?.hidden) shown = false;
    if (page && !page.hidden && lines.length) {
      if (!shown) say(`shown ${badge} ${lines.length}`);
      shown = true;
      for (const line of lines) {
        const name = (line.querySelector(".share-sub")?.textContent || "").match(/pc-stall-\d+/)?.[0];
        if (!name || accepted.has(name)) continue;
        accepted.add(name);
        line.querySelector("button.accent")?.click();
        say(`accepted ${name}`);
      }
    }
    requestAnimationFrame(look);
  };
  addEventListener("DOMContentLoaded", () => requestAnimationFrame(look));
})();
