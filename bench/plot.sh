#!/usr/bin/env bash
# The plot of bench/RESULTS.md, one panel each: the font rows over the limit,
# the font rows (and the realistic run) over the script, the rewrite, x11cfg
# over the limit while another program writes, and x11cfg's peak memory.
# Every point is drawn with its range (the lowest and highest pair ratio) as
# a bar; the axes of ratios are logarithmic and fit every point, so none is
# clipped; goal lines are dotted.
#
#   plot.sh ROWS OUT.svg
#
# ROWS is a file of tab-separated lines "fs row size ratio-to-limit
# ratio-to-script range-to-limit range-to-script peak-RSS-KiB" ("-" where not
# measured; a file of the older five columns is drawn without ranges), or a
# results file whose "Rows for the plot" block holds such lines. Row: rewrite,
# swap, refresh, archive, realistic, or busy-CASE (its size column names the
# row, e.g. "refresh 10000 files").
set -euo pipefail
rows=$1
out=$2
case $rows in
  *.md) data=$(awk '/^## Rows for the plot/ { on = 1 } on && /^```$/ { if (inside) exit; inside = 1; next } inside' "$rows") ;;
  *) data=$(cat "$rows") ;;
esac
printf '%s\n' "$data" | python3 -c '
import math, sys

rows = []
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    if len(f) < 5:
        continue
    f += ["-"] * (8 - len(f))
    rows.append(f)

def num(v):
    try:
        return float(v)
    except ValueError:
        return None

def rng(v):
    if "-" not in v or v.startswith("-"):
        return None
    lo, hi = v.split("-", 1)
    return num(lo), num(hi)

colour = {"rewrite": "#7b3fa0", "swap": "#1f6fb4", "refresh": "#218a21", "archive": "#c62828",
          "realistic": "#e07000"}
title = {"rewrite": "rewrite", "swap": "no archive", "refresh": "refresh", "archive": "old archive",
         "realistic": "realistic (real fonts and tool)"}
fs_order = ["tmpfs", "ext4", "xfs", "disk"]
fs_title = {"ext4": "ext4 (loop, journal)", "xfs": "xfs (loop)", "disk": "this machine\u2019s disk", "tmpfs": "tmpfs"}
svg = []
W, H = 1340, 760
svg.append(f"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{W}\" height=\"{H}\" font-family=\"sans-serif\" font-size=\"12\">")
svg.append(f"<rect width=\"{W}\" height=\"{H}\" fill=\"white\"/>")

def marker(fs, x, y, c, filled=True):
    fill = c if filled else "white"
    s = f"stroke=\"{c}\" stroke-width=\"1.5\" fill=\"{fill}\""
    if fs == "xfs":
        return f"<rect x=\"{x-4:.1f}\" y=\"{y-4:.1f}\" width=\"8\" height=\"8\" {s}/>"
    if fs == "disk":
        return f"<polygon points=\"{x:.1f},{y-5:.1f} {x-5:.1f},{y+4:.1f} {x+5:.1f},{y+4:.1f}\" {s}/>"
    if fs == "tmpfs":
        return f"<polygon points=\"{x:.1f},{y-5:.1f} {x+5:.1f},{y:.1f} {x:.1f},{y+5:.1f} {x-5:.1f},{y:.1f}\" {s}/>"
    return f"<circle cx=\"{x:.1f}\" cy=\"{y:.1f}\" r=\"4\" {s}/>"

class Panel:
    def __init__(self, x, y, w, h, heading, xlabel, ylabel, xs, ys, logy=True, cats=None, goals=()):
        self.x, self.y, self.w, self.h = x, y, w, h
        self.cats = cats
        self.logy = logy
        ys = [v for v in ys if v and v > 0] + [g[0] for g in goals]
        if logy:
            ys.append(1.0)
            lo, hi = min(ys), max(ys)
            self.ylo, self.yhi = math.log10(lo) - 0.05, math.log10(hi) + 0.05
        else:
            self.ylo, self.yhi = 0.0, max(ys) * 1.1 if ys else 1.0
        if cats is None:
            xs = [v for v in xs if v and v > 0] or [1, 10]
            self.xlo, self.xhi = math.log10(min(xs)) - 0.25, math.log10(max(xs)) + 0.25
        svg.append(f"<text x=\"{x + w / 2}\" y=\"{y - 10}\" text-anchor=\"middle\" font-weight=\"bold\">{heading}</text>")
        svg.append(f"<rect x=\"{x}\" y=\"{y}\" width=\"{w}\" height=\"{h}\" fill=\"none\" stroke=\"#888\"/>")
        svg.append(f"<text x=\"{x + w / 2}\" y=\"{y + h + 34}\" text-anchor=\"middle\" font-size=\"11\">{xlabel}</text>")
        svg.append(f"<text x=\"{x - 40}\" y=\"{y + h / 2}\" text-anchor=\"middle\" font-size=\"11\" transform=\"rotate(-90 {x - 40} {y + h / 2})\">{ylabel}</text>")
        self.yticks()
        if cats is None:
            for e in range(math.ceil(self.xlo), math.floor(self.xhi) + 1):
                for m in (1, 2, 5):
                    v = m * 10 ** e
                    if self.xlo <= math.log10(v) <= self.xhi:
                        px = self.X(v)
                        svg.append(f"<line x1=\"{px:.1f}\" x2=\"{px:.1f}\" y1=\"{y}\" y2=\"{y + h}\" stroke=\"#eee\"/>")
                        lab = f"{v:,.0f}" if v < 1e6 else f"{v / 1e6:g}M"
                        svg.append(f"<text x=\"{px:.1f}\" y=\"{y + h + 14}\" text-anchor=\"middle\" font-size=\"10\">{lab}</text>")
        else:
            for i, c in enumerate(cats):
                px = self.X(i)
                for j, part in enumerate(c.split(" / ")):
                    svg.append(f"<text x=\"{px:.1f}\" y=\"{y + h + 13 + 11 * j}\" text-anchor=\"middle\" font-size=\"9\">{part}</text>")
        for g, label, gc in goals:
            py = self.Y(g)
            svg.append(f"<line x1=\"{x}\" x2=\"{x + w}\" y1=\"{py:.1f}\" y2=\"{py:.1f}\" stroke=\"{gc}\" stroke-dasharray=\"1,3\" stroke-width=\"1.2\"/>")
            svg.append(f"<text x=\"{x + w - 3}\" y=\"{py - 3:.1f}\" text-anchor=\"end\" font-size=\"10\" fill=\"{gc}\">{label}</text>")

    def yticks(self):
        x, y, w, h = self.x, self.y, self.w, self.h
        if self.logy:
            for e in range(-2, 4):
                for m in (1, 1.5, 2, 3, 5, 7):
                    v = m * 10 ** e
                    if self.ylo <= math.log10(v) <= self.yhi:
                        py = self.Y(v)
                        grid = "#bbb" if v == 1 else "#eee"
                        svg.append(f"<line x1=\"{x}\" x2=\"{x + w}\" y1=\"{py:.1f}\" y2=\"{py:.1f}\" stroke=\"{grid}\"/>")
                        svg.append(f"<text x=\"{x - 4}\" y=\"{py + 3:.1f}\" text-anchor=\"end\" font-size=\"10\">{v:g}</text>")
        else:
            step = 10 ** math.floor(math.log10(max(self.yhi, 1e-9) / 2))
            v = 0.0
            while v <= self.yhi:
                py = self.Y(v)
                svg.append(f"<line x1=\"{x}\" x2=\"{x + w}\" y1=\"{py:.1f}\" y2=\"{py:.1f}\" stroke=\"#eee\"/>")
                svg.append(f"<text x=\"{x - 4}\" y=\"{py + 3:.1f}\" text-anchor=\"end\" font-size=\"10\">{v:g}</text>")
                v += step

    def X(self, v):
        if self.cats is not None:
            return self.x + (v + 0.5) / len(self.cats) * self.w
        return self.x + (math.log10(v) - self.xlo) / (self.xhi - self.xlo) * self.w

    def Y(self, v):
        t = math.log10(v) if self.logy else v
        return self.y + (self.yhi - t) / (self.yhi - self.ylo) * self.h

    def point(self, xv, v, r, fs, c, filled=True, shift=0.0):
        px = self.X(xv) + shift
        if r and r[0] and r[1]:
            svg.append(f"<line x1=\"{px:.1f}\" x2=\"{px:.1f}\" y1=\"{self.Y(r[0]):.1f}\" y2=\"{self.Y(r[1]):.1f}\" stroke=\"{c}\" stroke-width=\"1.2\"/>")
            for e in r:
                svg.append(f"<line x1=\"{px - 3:.1f}\" x2=\"{px + 3:.1f}\" y1=\"{self.Y(e):.1f}\" y2=\"{self.Y(e):.1f}\" stroke=\"{c}\" stroke-width=\"1.2\"/>")
        svg.append(marker(fs, px, self.Y(v), c, filled))

def shift(fs):  # side by side, so that file systems do not cover each other
    return (fs_order.index(fs) - 1.5) * 7 if fs in fs_order else 0

fonts = [r for r in rows if r[1] in ("swap", "refresh", "archive")]
rew = [r for r in rows if r[1] == "rewrite"]
real = [r for r in rows if r[1] == "realistic"]
busy = [r for r in rows if r[1].startswith("busy-")]

def series(panel, rs, col, rcol):
    for r in rs:
        v = num(r[col])
        if v:
            panel.point(num(r[2]), v, rng(r[rcol]), r[0], colour.get(r[1], "#333"), True, shift(r[0]))

p1 = Panel(70, 50, 340, 270, "Font rows / the limit", "files per directory", "x11cfg / limit",
           [num(r[2]) for r in fonts], [num(r[3]) for r in fonts] + [x for r in fonts for x in (rng(r[5]) or ())],
           goals=[(1.2, "goal 1.2", "#555")])
series(p1, fonts, 3, 5)
p2 = Panel(480, 50, 340, 270, "Font rows / the script (not durable)", "files per directory", "x11cfg / script",
           [num(r[2]) for r in fonts + real], [num(r[4]) for r in fonts + real] + [x for r in fonts + real for x in (rng(r[6]) or ())],
           goals=[(1.2, "realistic: goal 1.2", colour["realistic"])])
series(p2, fonts + real, 4, 6)
p3 = Panel(890, 50, 340, 270, "CONFIG.TCP rewrite", "lines", "x11cfg / limit (filled), / dd (open)",
           [num(r[2]) for r in rew], [num(r[c]) for r in rew for c in (3, 4)] + [x for r in rew for c in (5, 6) for x in (rng(r[c]) or ())],
           goals=[(1.3, "10k: goal 1.3", "#555"), (1.0, "1M: goal 1.0", colour["rewrite"])])
for r in rew:
    for col, rcol, filled, dx in ((3, 5, True, -4), (4, 6, False, 4)):
        v = num(r[col])
        if v:
            p3.point(num(r[2]), v, rng(r[rcol]), r[0], colour["rewrite"], filled, shift(r[0]) + dx)
cats = []
for r in busy:
    c = r[2] + " / " + r[1][5:]
    if c not in cats:
        cats.append(c)
# Idle counterparts: the same row at the same size from the idle rows.
def idle_of(r):
    name = r[2]
    for i in rows:
        if i[0] != r[0] or i[1] not in title:
            continue
        if name == f"{title[i[1]]} {i[2]} files" or name == f"rewrite {i[2]} lines" and i[1] == "rewrite":
            return i
    return None
p4 = Panel(70, 420, 620, 250, "While another program writes: x11cfg / limit, busy (filled) and idle (open)", "", "x11cfg / limit",
           [], [num(r[3]) for r in busy] + [x for r in busy for x in (rng(r[5]) or ())] +
           [num(i[3]) for i in map(idle_of, busy) if i],
           cats=cats or ["(no busy rows)"], goals=[(1.2, "goal 1.2", "#555")])
for r in busy:
    v = num(r[3])
    kind = next((k for k in title if r[2].startswith(title[k]) or r[2].startswith(k)), "rewrite")
    if v:
        p4.point(cats.index(r[2] + " / " + r[1][5:]), v, rng(r[5]), r[0], colour[kind], True, shift(r[0]) - 3)
    i = idle_of(r)
    if i and num(i[3]):
        p4.point(cats.index(r[2] + " / " + r[1][5:]), num(i[3]), rng(i[5]), r[0], colour[kind], False, shift(r[0]) + 3)
mem = [r for r in fonts if num(r[7])]
p5 = Panel(770, 420, 280, 250, "x11cfg peak memory", "files per directory", "MB (peak RSS)",
           [num(r[2]) for r in mem], [num(r[7]) / 1024 for r in mem], logy=False,
           goals=[(8.0, "goal 8 MB at 400k", "#555")])
for r in mem:
    p5.point(num(r[2]), num(r[7]) / 1024, None, r[0], colour[r[1]], True, shift(r[0]))
# Legend.
ly, lx = 440, 1090
for k in ("rewrite", "swap", "refresh", "archive", "realistic"):
    svg.append(f"<line x1=\"{lx}\" x2=\"{lx + 20}\" y1=\"{ly - 4}\" y2=\"{ly - 4}\" stroke=\"{colour[k]}\" stroke-width=\"3\"/>")
    svg.append(f"<text x=\"{lx + 26}\" y=\"{ly}\" font-size=\"11\">{title[k]}</text>")
    ly += 18
ly += 8
present = {r[0] for r in rows}
for g in fs_order:
    svg.append(marker(g, lx + 10, ly - 4, "#333"))
    absent = "" if g in present else " (not in this run)"
    svg.append(f"<text x=\"{lx + 26}\" y=\"{ly}\" font-size=\"11\">{fs_title[g]}{absent}</text>")
    ly += 18
ly += 8
for t in ("Bars: lowest to highest pair ratio.", "Points of one size side by side", "by file system."):
    svg.append(f"<text x=\"{lx}\" y=\"{ly}\" font-size=\"10\" fill=\"#555\">{t}</text>")
    ly += 14
svg.append("</svg>")
print("\n".join(svg))
' > "$out"
