// Added to the program's pages by a test (QUILLFERN_BENCH_SCRIPT): tells on the console what
// the main page and the gallery show when their window comes on the screen, and whether the
// page had loaded while its window was still off it.
(() => {
  const shows = {
    "/index.html": () => {
      const page = document.querySelector(".page:not([hidden])");
      return page ? page.id.replace(/^tab-/, "") : "nothing";
    },
    "/gallery.html": () => {
      const empty = document.getElementById("empty");
      if (empty && !empty.hidden) return empty.textContent;
      return document.querySelectorAll(".cards > *").length + " cards";
    },
  };
  const name = Object.keys(shows).find((path) => location.pathname.endsWith(path));
  if (!name) return;
  const page = name.slice(1, -".html".length);
  document.addEventListener("DOMContentLoaded", () => console.log(`probe: ${page} loaded while ${document.visibilityState}`));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") console.log(`probe: ${page} came on the screen showing ${shows[name]()}`);
  });
})();
