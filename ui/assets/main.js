// The main window's page: the frame first, then the pages this module owns.
import { startShell } from "./shell.js";
import { startHome } from "./home.js";
import { startSettings } from "./settings.js";

startHome();
startSettings();
startShell();
