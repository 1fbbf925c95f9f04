// The main window's page: the frame first, then the pages this module owns.
import { startShell } from "./shell.js";
import { startHome } from "./home.js";
import { startSettings } from "./settings.js";
import { startChats } from "./chats-tab.js";
import { startShare } from "./share.js";

// Without a GPU the glass cards keep their tint but not their backdrop blur (see main.css).
document.documentElement.classList.toggle("software", !!(window.__QF__ && window.__QF__.software));

// The page appears once what its first screen shows is in: Home's activity, the key caps and
// the headings' font, so the first frame is not redrawn in it a moment later (or after a few
// seconds at most, so a command that never answers can't keep the window blank); the host maps
// the window then, so it never shows empty. The other tabs fill in behind it.
const home = startHome();
startSettings();
startChats();
startShare();
const keyCaps = startShell();
const headings = document.fonts.load('800 40px "Bricolage Grotesque"');
const firstData = Promise.allSettled([home, keyCaps, headings]);
const patience = new Promise((resolve) => setTimeout(resolve, 5000));
Promise.race([firstData, patience]).then(() => {
  document.body.classList.remove("starting");
  if (window.__QF__) window.__QF__.ready();
});
