#!/usr/bin/env python3
"""Runs every choice the wheel offers each file of a folder and checks what it made.

Each choice runs in a fresh folder holding a copy of the file, as its own process
(quillfern-sweep-choice, over the file-action runner the wheel uses) with a time-out; the
process group is killed at the bound, so nothing is left running. What it made is checked
with the standard tools, and the same work is timed with the tool a user would otherwise run.

  sweep.py DRIVER FOLDER [--timeout S] [--work DIR]

A run is one of:
  made      the choice said it was done and every file it made is valid
  refused   nothing made, and the message is one sentence saying why
  hang      no answer within the time-out
  crash     the process died (a signal, or no answer printed)
  invalid   a file made and told as done fails the standard tool's check
  as-source a file made fails a check its source fails too (outputs are judged only where
            the source is sound)
  empty     told as done with nothing made, or with nothing said
  changed   the chosen file itself was changed or lost
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

# The choices swept, by the wheel's ids; any other leaf the wheel offers is not run.
SWEPT = ["pdfx:merge", "pdfx:split", "pdfx:rot:90", "pdfx:compress", "pdfx:compress:strong", "pdfx:img:png",
         "fmt:png", "fmt:jpg", "fmt:webp", "w:800", "rot:rot90", "strip", "pdf:each", "org:date",
         "org:unzip"]
MEDIA = re.compile(r"^(vid|aud):")
FAULTS = ("hang", "crash", "invalid", "empty", "changed")


def run(cmd, timeout, cwd=None):
    """(exit status or None on time-out, stdout, stderr, seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        status = None
    seconds = time.monotonic() - start
    # Whatever the choice started (ffmpeg) goes with it.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return status, out.decode(errors="replace"), err.decode(errors="replace"), seconds


def quiet(cmd, timeout=120):
    try:
        return subprocess.run(cmd, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def pdf_pages(path):
    """The pages qpdf finds walking the page tree (not the /Count a file claims)."""
    r = quiet(["qpdf", "--show-pages", str(path)])
    if r is None or r.returncode not in (0, 3):
        return None
    return len(re.findall(rb"^page \d+:", r.stdout, re.M))


def pdfinfo_pages(path):
    # Some files keep poppler reading for ever: it gets less time than the other checks.
    r = quiet(["pdfinfo", str(path)], timeout=20)
    if r is None or r.returncode != 0:
        return None
    m = re.search(rb"^Pages:\s+(\d+)", r.stdout, re.M)
    return int(m.group(1)) if m else None


def check_pdf(path, pages=None, poppler_reads_source=True):
    r = quiet(["qpdf", "--check", str(path)])
    if r is None or r.returncode not in (0, 3):
        return f"qpdf --check fails on {path.name}"
    counted = pdf_pages(path)
    if not counted or counted < 1:
        return f"{path.name} has no page by qpdf"
    # pdfinfo is asked only about files made from a source it reads itself.
    by_poppler = pdfinfo_pages(path) if poppler_reads_source else None
    if poppler_reads_source and by_poppler != counted:
        return f"{path.name}: qpdf counts {counted} pages, pdfinfo {by_poppler}"
    if pages is not None and counted != pages:
        return f"{path.name} has {counted} pages, {pages} expected"
    return None


def picture_size(path):
    r = quiet(["vipsheader", "-f", "width", str(path)])
    h = quiet(["vipsheader", "-f", "height", str(path)])
    if r is None or h is None or r.returncode or h.returncode:
        return None
    return int(r.stdout), int(h.stdout)


def check_picture(path, choice, source_size):
    size = picture_size(path)
    if size is None:
        return f"vipsheader can't read {path.name}"
    if choice == "w:800" and size[0] > 800:
        return f"{path.name} is {size[0]} px wide"
    if choice == "rot:rot90" and source_size and sorted(size) != sorted(source_size):
        return f"{path.name} is {size}, source {source_size}"
    return None


def check_unzip(folder, source):
    if not folder.is_dir():
        return f"{folder.name} is not a folder"
    with zipfile.ZipFile(source) as z:
        want = {i.filename.rstrip("/"): z.read(i) for i in z.infolist() if not i.is_dir()}
    got = {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
    if set(got) != set(want):
        return f"names differ from zipfile: {sorted(set(got) ^ set(want))[:3]}"
    if any(got[n] != want[n] for n in want):
        return "bytes differ from zipfile"
    return None


def check_media(path):
    r = quiet(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type",
               "-of", "json", str(path)])
    if r is None or r.returncode:
        return f"ffprobe can't read {path.name}"
    info = json.loads(r.stdout or b"{}")
    if not info.get("streams"):
        return f"{path.name} has no stream"
    try:
        if float(info.get("format", {}).get("duration", 0)) <= 0:
            return f"{path.name} has no duration"
    except ValueError:
        return f"{path.name} has no duration"
    return None


def reference(choice, src, out):
    """The standard tool's command for the same work, writing under `out`."""
    s = str(src)
    table = {
        "pdfx:merge": ["qpdf", "--empty", "--pages", s, s, "--", f"{out}/m.pdf"],
        "pdfx:split": ["qpdf", "--split-pages", s, f"{out}/p.pdf"],
        "pdfx:rot:90": ["qpdf", "--rotate=+90", s, f"{out}/r.pdf"],
        "pdfx:compress": ["qpdf", "--recompress-flate", "--compression-level=9", s, f"{out}/c.pdf"],
        "pdfx:compress:strong": ["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                 "-dPDFSETTINGS=/ebook", f"-sOutputFile={out}/s.pdf", s],
        "pdfx:img:png": ["pdftoppm", "-png", "-r", "150", s, f"{out}/page"],
        "fmt:png": ["vips", "copy", s, f"{out}/a.png"],
        "fmt:jpg": ["vips", "copy", s, f"{out}/a.jpg[Q=90]"],
        "fmt:webp": ["vips", "copy", s, f"{out}/a.webp[lossless]"],
        "w:800": ["vips", "thumbnail", s, f"{out}/a.jpg", "800", "--size", "down"],
        "rot:rot90": ["vips", "rot", s, f"{out}/a.png", "d90"],
        "strip": ["vips", "copy", s, f"{out}/a.jpg[strip]"],
        "pdf:each": ["convert", s, f"{out}/a.pdf"],
        "org:unzip": [sys.executable, "-m", "zipfile", "-e", s, f"{out}/x"],
    }
    if choice in table:
        return table[choice]
    if MEDIA.match(choice):
        ext = {"vid:webm": "webm", "vid:gif": "gif", "aud:mp3": "mp3", "aud:wav": "wav",
               "aud:m4a": "m4a", "aud:flac": "flac"}.get(choice, Path(s).suffix.lstrip(".") or "mp4")
        if choice.startswith("vid:") and ext not in ("webm", "gif"):
            ext = "mp4"
        return ["ffmpeg", "-v", "error", "-y", "-i", s, f"{out}/a.{ext}"]
    return None


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def one_sentence(message):
    return bool(message) and "\n" not in message.strip()


def sweep(driver, folder, timeout, work):
    files = sorted(p for p in Path(folder).rglob("*") if p.is_file() and not p.name.startswith("."))
    rows = []
    for n, src in enumerate(files):
        offered = subprocess.run([driver, "plan", str(src)], capture_output=True, text=True).stdout.split()
        # Merge is offered for two PDFs or more: it is run on the file and a copy of it.
        if "pdfx:split" in offered:
            offered.insert(0, "pdfx:merge")
        choices = [c for c in offered if c in SWEPT or (MEDIA.match(c) and c != "vid:trim")]
        for choice in choices:
            place = Path(tempfile.mkdtemp(prefix=f"{n:04d}-", dir=work))
            copy = place / src.name
            shutil.copy2(src, copy)
            inputs = [copy]
            if choice == "pdfx:merge":  # merge needs two: the file and a copy of it
                twin = place / f"twin of {src.name}"
                shutil.copy2(src, twin)
                inputs.append(twin)
            before = digest(copy)
            status, out, err, seconds = run([driver, "run", choice, *map(str, inputs)], timeout)
            row = {"file": src.name, "choice": choice, "seconds": seconds}
            message, created = "", []
            if status is None:
                row["result"], row["why"] = "hang", f"no answer in {timeout:.0f} s"
            elif status != 0 or not out.strip():
                row["result"], row["why"] = "crash", f"exit {status}: {err.strip()[-200:]}"
            else:
                answer = json.loads(out.strip().splitlines()[-1])
                message, created = answer["message"], [Path(p) for p in answer["created"]]
                row["message"] = message
                moved = choice == "org:date" and created
                if not moved and (not copy.exists() or digest(copy) != before):
                    row["result"], row["why"] = "changed", "the chosen file changed"
                elif moved and (not created[0].exists() or digest(created[0]) != before):
                    row["result"], row["why"] = "changed", "the renamed file differs"
                elif not created:
                    done = re.match(r"^(Split into|Saved|Merged|Rotated|Compressed|Done|Unzipped|Renamed)", message)
                    nothing = re.search(r"\b0 (page )?(files?|pictures?|PDFs?)\b", message)
                    if not message or (done and nothing and "fail" not in message):
                        row["result"], row["why"] = "empty", message or "no message"
                    elif one_sentence(message):
                        row["result"] = "refused"
                    else:
                        row["result"], row["why"] = "crash", "a refusal of more than one line"
                else:
                    row["result"], row["why"] = "made", None
                    for made in created:
                        why = validate(choice, made, copy, src)
                        if why:
                            sound = not choice.startswith("pdfx:") or check_pdf(copy, None, poppler_reads(copy)) is None
                            row["result"], row["why"] = ("invalid" if sound else "as-source"), why
                            break
            if row["result"] == "made":
                ref = reference(choice, copy, place / "ref")
                if ref:
                    (place / "ref").mkdir(exist_ok=True)
                    r_status, _, _, r_seconds = run(ref, timeout)
                    # qpdf answers 3 when it made the file and has warnings about the source.
                    if r_status == 0 or (r_status == 3 and ref[0] == "qpdf"):
                        row["ratio"] = seconds / max(r_seconds, 1e-3)
                        row["tool_seconds"] = r_seconds
            rows.append(row)
            shutil.rmtree(place, ignore_errors=True)
            mark = row["result"]
            print(f"  {mark:8} {seconds:6.2f} s  {choice:22} {src.name}"
                  + (f"  -- {row.get('why') or message}" if mark != "made" else ""), file=sys.stderr, flush=True)
    return rows


def validate(choice, made, copy, src):
    if not made.exists():
        return f"{made.name} was told as made but is missing"
    if choice == "org:date":  # a renamed file: compared with its source already
        return None
    if made.is_file() and made.stat().st_size == 0:
        return f"{made.name} is empty"
    if choice.startswith("pdfx:"):
        if choice == "pdfx:img:png":
            return check_picture(made, choice, None)
        source_pages = pdf_pages(copy)
        expected = {"pdfx:split": 1, "pdfx:merge": 2 * source_pages if source_pages else None}.get(choice, source_pages)
        return check_pdf(made, expected, poppler_reads(copy))
    if choice == "pdf:each":
        return check_pdf(made, 1)
    if choice == "org:unzip":
        return check_unzip(made, copy)
    if MEDIA.match(choice):
        return check_media(made)
    return check_picture(made, choice, picture_size(copy))


_poppler_reads = {}


def poppler_reads(source):
    """Whether pdfinfo reads the source: asked once per source."""
    if source not in _poppler_reads:
        _poppler_reads[source] = pdfinfo_pages(source) is not None
    return _poppler_reads[source]


def table(rows):
    order = lambda c: (SWEPT.index(c) if c in SWEPT else len(SWEPT), c)
    choices = sorted(dict.fromkeys(r["choice"] for r in rows), key=order)
    head = (f"{'choice':22} {'tried':>5} {'made+valid':>10} {'as-source':>9} {'refused':>7} "
            + " ".join(f"{f:>7}" for f in FAULTS) + f" {'median s':>8} {'tool s':>7} {'vs tool':>7}")
    lines = [head, "-" * len(head)]

    def line(name, subset):
        count = lambda k: sum(1 for r in subset if r["result"] == k)
        timed = [r for r in subset if "ratio" in r]
        med = lambda key: f"{statistics.median(r[key] for r in timed):.2f}" if timed else "-"
        return (f"{name:22} {len(subset):5} {count('made'):10} {count('as-source'):9} {count('refused'):7} "
                + " ".join(f"{count(f):7}" for f in FAULTS) + f" {med('seconds'):>8} {med('tool_seconds'):>7} {med('ratio'):>7}")

    for c in choices:
        lines.append(line(c, [r for r in rows if r["choice"] == c]))
    lines.append("-" * len(head))
    lines.append(line("all", rows))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("folder")
    ap.add_argument("--timeout", type=float, default=float(os.environ.get("SWEEP_TIMEOUT", 60)))
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="quillfern-sweep-"))
    work.mkdir(parents=True, exist_ok=True)
    rows = sweep(args.driver, args.folder, args.timeout, str(work))
    print(table(rows))
    faults = [r for r in rows if r["result"] in FAULTS]
    if faults:
        print("\nFaults:")
        for r in faults:
            print(f"  {r['result']:8} {r['choice']:22} {r['file']}: {r.get('why')}")
    refusals = [r for r in rows if r["result"] == "refused"]
    if refusals:
        print("\nRefusals:")
        for r in refusals:
            print(f"  {r['choice']:22} {r['file']}: {r['message']}")
    print(f"\nTimes are medians over runs where both the choice and the standard tool made something: "
          f"the choice's process, the tool's, and the ratio of the two per file (time-out {args.timeout:.0f} s).")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
