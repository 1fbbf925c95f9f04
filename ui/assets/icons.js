// Group icons of the main window: a badge in the family colour holding a 24-unit outline.
import { familyColor } from "./filetypes.js";

const glyphs = {
  Convert:
    '<rect x="3" y="4.5" width="18" height="15" rx="2.5"/><circle cx="15.5" cy="9" r="1.8"/><path d="m3.5 17.5 5.5-6 4.5 4.5 2.5-2.5 4.5 4"/>',
  Tools:
    '<path d="M4 8h16M4 16h16"/><circle cx="9" cy="8" r="2.4" fill="#fff"/><circle cx="15" cy="16" r="2.4" fill="#fff"/>',
  PDF:
    '<path d="M6 2.8h8.5L19 7.3V20a1.2 1.2 0 0 1-1.2 1.2H6A1.2 1.2 0 0 1 4.8 20V4A1.2 1.2 0 0 1 6 2.8z"/><path d="M14.3 3v4.5H19M8.5 12.5h7M8.5 16h7"/>',
  Video:
    '<rect x="2.5" y="6" width="13.5" height="12" rx="2.5"/><path d="m16 10.5 5.5-3.2v9.4L16 13.5"/>',
  Audio:
    '<path d="M9 18V5.5l11-2.5v12.5"/><circle cx="6.5" cy="18" r="2.6"/><circle cx="17.5" cy="15.5" r="2.6"/><path d="M9 9.5 20 7"/>',
  Actions: '<path d="M13.5 2.5 4.5 13.5h6.5l-1 8 9-11h-6.5z"/>',
  Organize:
    '<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.8l2 2.2h8.2A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/><path d="M8 13.5h8"/>',
};
const check = '<path d="m5 12.5 4.5 4.5L19 7.5"/>';

// The badge element for a group label; size comes from the caller's class.
export function groupIcon(label, className) {
  const badge = document.createElement("span");
  badge.className = className;
  badge.style.setProperty("--fc", familyColor(label));
  badge.dataset.group = label;
  const glyph = Object.hasOwn(glyphs, label) ? glyphs[label] : check;
  badge.innerHTML =
    '<svg viewBox="0 0 24 24" fill="none" stroke="var(--brand-ink)" stroke-width="1.9" ' +
    `stroke-linecap="round" stroke-linejoin="round">${glyph}</svg>`;
  return badge;
}
