// The gallery window's page. Its tabs, cards and editors come with the gallery area.
import "./filetypes.js";
