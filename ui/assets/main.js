// The main window's page: the frame first, then the pages this module owns.
import { startShell } from "./shell.js";
import { startHome } from "./home.js";
import { startSettings } from "./settings.js";
import { startChats } from "./chats-tab.js";

startHome();
startSettings();
startChats();
startShell();
