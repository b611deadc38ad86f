#!/usr/bin/env bash
# The plot of bench/RESULTS.md: each row's ratio against its size, over the
# limit (left) and over the script (right), with the goal lines.
#
#   plot.sh ROWS OUT.svg
#
# ROWS is a file of tab-separated lines "fs row size ratio-to-limit
# ratio-to-script" (row: rewrite, swap, refresh, archive or realistic; "-"
# or "n/a" for a ratio not measured), or a results file
# whose "Rows for the plot" block holds such lines (the plot can be redrawn
# from bench/RESULTS.md alone). Colour tells the row, marker and dash the file
# system; a ratio above the top of the axis is drawn at the top as an open
# marker with its value. Goal lines are finely dotted and carry no markers.
set -euo pipefail
rows=$1
out=$2
case $rows in
  *.md) data=$(awk '/^## Rows for the plot/ { on = 1 } on && /^```$/ { if (inside) exit; inside = 1; next } inside' "$rows") ;;
  *) data=$(cat "$rows") ;;
esac

printf '%s\n' "$data" | awk -F'\t' '
  function X(p, n) { return px[p] + (log(n) / log(10) - dlo) / (dhi - dlo) * pw }
  function Y(r) { return top + (ymax - r) / ymax * ph }
  function marker(f, x, y, c, open,   fill, s) {
    fill = open ? "white" : c
    s = "stroke=\"" c "\" stroke-width=\"1.5\" fill=\"" fill "\""
    if (f == "xfs") return "<rect x=\"" x - 4 "\" y=\"" y - 4 "\" width=\"8\" height=\"8\" " s "/>"
    if (f == "disk") return "<polygon points=\"" x "," y - 5 " " x - 5 "," y + 4 " " x + 5 "," y + 4 "\" " s "/>"
    if (f == "tmpfs") return "<polygon points=\"" x "," y - 5 " " x + 5 "," y " " x "," y + 5 " " x - 5 "," y "\" " s "/>"
    return "<circle cx=\"" x "\" cy=\"" y "\" r=\"4\" " s "/>"
  }
  function goal(p, r, x1, x2, c, label, anchor,   lx) {
    if (x1 < px[p]) x1 = px[p]
    if (x2 > px[p] + pw) x2 = px[p] + pw
    if (x2 - x1 < 10) return
    print "<line x1=\"" x1 "\" x2=\"" x2 "\" y1=\"" Y(r) "\" y2=\"" Y(r) "\" stroke=\"" c "\" stroke-width=\"1.2\" stroke-dasharray=\"1,3\"/>"
    lx = anchor == "end" ? x2 - 2 : x1 + 2
    print "<text x=\"" lx "\" y=\"" Y(r) - 4 "\" text-anchor=\"" anchor "\" font-size=\"10\" fill=\"" c "\">" label "</text>"
  }
  BEGIN {
    colour["rewrite"] = "#7b3fa0"; colour["swap"] = "#1f6fb4"; colour["refresh"] = "#218a21"; colour["archive"] = "#c62828"; colour["realistic"] = "#e07000"
    title["rewrite"] = "rewrite (script: dd conv=fsync)"; title["swap"] = "no archive"
    title["refresh"] = "refresh"; title["archive"] = "old archive"
    title["realistic"] = "realistic (real fonts and index tool)"
    dash["ext4"] = ""; dash["xfs"] = "7,3"; dash["disk"] = "4,2"; dash["tmpfs"] = "8,3,2,3"
    ymax = 3; top = 50; ph = 360; pw = 400; px[1] = 60; px[2] = 540
    dlo = 100; dhi = -100; n = 0
  }
  NF >= 5 && $3 + 0 > 0 {
    n++; f[n] = $1; k[n] = $2; s[n] = $3 + 0; v[n, 1] = $4; v[n, 2] = $5
    d = log($3 + 0) / log(10)
    if (int(d) < dlo) dlo = int(d)
    if (d > dhi) dhi = d
    fss[$1] = 1; kinds[$2] = 1
  }
  END {
    if (n == 0) { dlo = 2; dhi = 6 }
    dhi = int(dhi) < dhi ? int(dhi) + 1 : int(dhi)
    if (dhi <= dlo) dhi = dlo + 1
    dlo -= 0.3; dhi += 0.3
    W = 960; H = 530
    print "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" W "\" height=\"" H "\" viewBox=\"0 0 " W " " H "\" font-family=\"sans-serif\" font-size=\"12\">"
    print "<rect width=\"" W "\" height=\"" H "\" fill=\"white\"/>"
    print "<text x=\"" W / 2 "\" y=\"20\" text-anchor=\"middle\" font-size=\"14\">x11cfg\047s time over each reference\047s (median of the pair ratios), against size</text>"
    ptitle[1] = "over the limit (bench/limit.c)"; ptitle[2] = "over the script (bench/fonts.sh; dd for the rewrite)"
    for (p = 1; p <= 2; p++) {
      print "<text x=\"" px[p] + pw / 2 "\" y=\"" top - 10 "\" text-anchor=\"middle\">" ptitle[p] "</text>"
      for (r = 0; r <= ymax; r += 0.5) {
        print "<line x1=\"" px[p] "\" x2=\"" px[p] + pw "\" y1=\"" Y(r) "\" y2=\"" Y(r) "\" stroke=\"" (r == 1 ? "#bbb" : "#eee") "\"/>"
        print "<text x=\"" px[p] - 6 "\" y=\"" Y(r) + 4 "\" text-anchor=\"end\">" sprintf("%.1f", r) "</text>"
      }
      for (e = int(dlo) + 1; e <= dhi; e++) {
        x = X(p, 10 ^ e)
        print "<line x1=\"" x "\" x2=\"" x "\" y1=\"" top "\" y2=\"" top + ph "\" stroke=\"#eee\"/>"
        print "<text x=\"" x "\" y=\"" top + ph + 16 "\" text-anchor=\"middle\">" (e < 3 ? 10 ^ e : e < 6 ? 10 ^ (e - 3) "k" : 10 ^ (e - 6) "M") "</text>"
      }
      print "<rect x=\"" px[p] "\" y=\"" top "\" width=\"" pw "\" height=\"" ph "\" fill=\"none\" stroke=\"#444\"/>"
      print "<text x=\"" px[p] + pw / 2 "\" y=\"" top + ph + 34 "\" text-anchor=\"middle\">files per directory, or lines of CONFIG.TCP (log scale)</text>"
    }
    print "<text x=\"18\" y=\"" top + ph / 2 "\" text-anchor=\"middle\" transform=\"rotate(-90 18 " top + ph / 2 ")\">ratio (1 = as fast; lower is better)</text>"
    # Goals: every row within 1.2 of the limit; over the script, per row.
    goal(1, 1.2, px[1], px[1] + pw, "#555", "goal: every row 1.2", "end")
    goal(2, 0.8, px[2], px[2] + pw, colour["refresh"], "goal refresh and old archive: 0.8", "end")
    goal(2, 0.5, px[2], px[2] + pw, colour["swap"], "goal no archive: 0.5", "end")
    goal(2, 1.3, X(2, 10 ^ 3.6), X(2, 10 ^ 4.4), colour["rewrite"], "rewrite 10k: 1.3", "start")
    goal(2, 2, X(2, 10 ^ 2.3), X(2, 10 ^ 2.9), colour["realistic"], "realistic: 2", "start")
    goal(2, 1.1, X(2, 10 ^ 5.6), X(2, 10 ^ 6.4), colour["rewrite"], "rewrite 1M: 1.1", "start")
    # One polyline per file system and row, then its markers.
    for (p = 1; p <= 2; p++) {
      for (fs in fss) for (kind in kinds) {
        pts = ""; nm = 0
        for (i = 1; i <= n; i++) if (f[i] == fs && k[i] == kind && v[i, p] ~ /^[0-9.]+$/) {
          r = v[i, p] + 0; open = r > ymax; if (open) r = ymax
          x = X(p, s[i]); y = Y(r)
          pts = pts " " x "," y
          mk[++nm] = marker(fs, x, y, colour[kind], open)
          if (open) mk[++nm] = "<text x=\"" x + 7 "\" y=\"" y + 12 "\" font-size=\"10\" fill=\"" colour[kind] "\">" v[i, p] "</text>"
        }
        if (pts == "") continue
        print "<polyline fill=\"none\" stroke=\"" colour[kind] "\" stroke-width=\"1.8\"" (dash[fs] != "" ? " stroke-dasharray=\"" dash[fs] "\"" : "") " points=\"" substr(pts, 2) "\"/>"
        for (j = 1; j <= nm; j++) print mk[j]
      }
    }
    # Legend: colours for the rows, markers for the file systems.
    ly = top + ph + 62; lx = 60
    split("rewrite swap refresh archive realistic", order, " ")
    for (j = 1; j <= 5; j++) {
      c = colour[order[j]]
      print "<line x1=\"" lx "\" x2=\"" lx + 24 "\" y1=\"" ly - 4 "\" y2=\"" ly - 4 "\" stroke=\"" c "\" stroke-width=\"3\"/>"
      print "<text x=\"" lx + 30 "\" y=\"" ly "\">" title[order[j]] "</text>"
      lx += 30 + length(title[order[j]]) * 6.6 + 24
    }
    ly += 22; lx = 60
    split("ext4 xfs disk tmpfs", fo, " ")
    ftitle["ext4"] = "ext4 (loop, journal)"; ftitle["xfs"] = "xfs (loop)"; ftitle["disk"] = "this machine\047s disk (ext4, discard)"; ftitle["tmpfs"] = "tmpfs"
    for (j = 1; j <= 4; j++) {
      g = fo[j]
      print "<line x1=\"" lx "\" x2=\"" lx + 30 "\" y1=\"" ly - 4 "\" y2=\"" ly - 4 "\" stroke=\"#333\" stroke-width=\"1.8\"" (dash[g] != "" ? " stroke-dasharray=\"" dash[g] "\"" : "") "/>"
      print marker(g, lx + 15, ly - 4, "#333", 0)
      print "<text x=\"" lx + 36 "\" y=\"" ly "\">" ftitle[g] (g in fss ? "" : " (not in this run)") "</text>"
      lx += 36 + length(ftitle[g] (g in fss ? "" : " (not in this run)")) * 6.3 + 24
    }
    print "<text x=\"60\" y=\"" ly + 20 "\" font-size=\"10\" fill=\"#555\">An open marker stands for a ratio above " ymax ", its value beside it.</text>"
    print "</svg>"
  }' > "$out"
