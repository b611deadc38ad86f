#!/usr/bin/env bash
# Two runs of bench/run side by side, row by row: the median of each row's
# pair ratios in each run and how far apart they are.
#
#   compare.sh A/pairs.tsv B/pairs.tsv
#
# The files are bench/run's build/bench/pairs.tsv of each run (copy the first
# away before the second run). A row is marked "*" where the two medians are
# more than 15 % apart; rows in only one file are left out. Beside each
# median: the pairs, the load average and the I/O pressure before/after the
# row (the share of time every task waited for I/O, in %) and the
# milliseconds a 4 KB write and flush took just before it.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: compare.sh A/pairs.tsv B/pairs.tsv" >&2; exit 2; }
awk -F'\t' '
  function median(s,   v, n, i, j, t) {
    n = split(s, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  FNR == 1 { file++ }
  NF >= 5 {
    row = $3
    io = (NF >= 7 ? $7 : "-") (NF >= 8 ? " " $8 : "")
    if (file == 1) { order[++rows] = row; a[row] = median($5); na[row] = split($5, tmp, " "); la[row] = $2; ia[row] = io }
    else { b[row] = median($5); nb[row] = split($5, tmp, " "); lb[row] = $2; ib[row] = io }
  }
  END {
    printf "%-56s %-34s %-34s %7s\n", "row", "A (pairs, load, I/O %, flush ms)", "B (pairs, load, I/O %, flush ms)", "apart"
    for (i = 1; i <= rows; i++) {
      row = order[i]
      if (!(row in b)) continue
      lo = a[row] < b[row] ? a[row] : b[row]; hi = a[row] < b[row] ? b[row] : a[row]
      d = lo > 0 ? (hi - lo) / lo * 100 : 0
      printf "%-56s %5.2f (%2d, %4.1f, %-16s) %5.2f (%2d, %4.1f, %-16s) %5.1f %%%s\n", substr(row, 1, 56), a[row], na[row], la[row], ia[row], b[row], nb[row], lb[row], ib[row], d, (d > 15 ? " *" : "")
    }
  }' "$1" "$2"
