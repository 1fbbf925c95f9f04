// A long list that the host hands out a slice at a time (the gallery's Saved, the Notes page):
// the page holds an array as long as the list, with holes where no slice came yet, and draws
// only the entries in and near its view.
export class Slices {
  constructor(size) {
    this.size = size;
    this.version = -1;
    this.ask = null;
    this.asked = new Set();
  }

  start(i) {
    return Math.floor(i / this.size) * this.size;
  }

  // A fresh load: the slices that hold places `at` to `to` (the one holding `at` alone by
  // default), all of one version of the host's list. `ask(from, count)` answers
  // {version, total, from, items}. Resolves to the list.
  async load(ask, at = 0, to = at) {
    for (;;) {
      const first = await ask(this.start(at), this.size);
      const list = new Array(Number(first.total) || 0);
      Slices.fill(list, first);
      const asked = new Set([this.start(at)]);
      let same = true;
      for (let from = this.start(at) + this.size; from <= to && from < list.length && same; from += this.size) {
        const slice = await ask(from, this.size);
        same = slice.version === first.version;
        Slices.fill(list, slice);
        asked.add(from);
      }
      if (!same) continue;  // the list changed between the slices
      Object.assign(this, { ask, version: first.version, asked });
      return list;
    }
  }

  // The slice that holds place `i`, asked for once per load. Resolves to the slice, or to null
  // when the list was loaded anew meanwhile or the slice failed (it is asked for again later).
  // A slice of another version than the load's (`changed`) means the list must load anew.
  want(i) {
    const from = this.start(i);
    if (!this.ask || this.asked.has(from)) return null;
    this.asked.add(from);
    const { ask } = this;
    return ask(from, this.size).then(
      (slice) => (this.ask === ask ? slice : null),
      () => {
        if (this.ask === ask) this.asked.delete(from);
        return null;
      });
  }

  changed(slice) {
    return slice.version !== this.version;
  }

  static fill(list, slice) {
    const from = Number(slice.from) || 0;
    slice.items.forEach((item, k) => { list[from + k] = item; });
  }
}

// The places from `first` to `last` that a view of `view` pixels scrolled to `scroll` shows of
// `count` entries `pitch` pixels apart starting at `offset`, with `spare` more at each edge.
export function shownRange({ scroll, view, offset = 0, pitch, count, spare = 0 }) {
  const first = Math.max(0, Math.floor((scroll - offset) / pitch) - spare);
  const last = Math.min(count - 1, Math.ceil((scroll + view - offset) / pitch) + spare);
  return { first, last };
}
