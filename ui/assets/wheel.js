// The wheel window's page. The wheel itself (drawing, pop-in, hover marks) comes with the wheel area.
import "./filetypes.js";
