#!/usr/bin/env bash
# Shows that the limit leaves x11cfg's tree: for the rewrite alone and each
# font branch, a fresh tree for each, x11cfg on one and the limit on the
# other, then every entry compared (name, type, size of a file, mode,
# extended attributes, the bytes of every file). Exits 1 on the first
# difference, printing it.
#
#   bench/check.sh X11CFG LIMIT GEN [DIR]
#
# DIR (default a fresh directory in /dev/shm) holds the trees. The index
# tool is a stand-in that rewrites fonts.dir in place and writes a new
# fonts.scale, so the limit's watch of the tool's changes is used; a staged
# font carries OS/2 attributes where the file system takes them.
# X11CFG_OS2PATH must name the os2path tool (bench/run sets it).
set -euo pipefail
x11cfg=$1 limit=$2 gen=$3
here=$(cd "$(dirname "$0")" && pwd)
work=${4:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /dev/shm/x11cfg-check.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
export LC_ALL=C
: "${X11CFG_OS2PATH:?X11CFG_OS2PATH must name the os2path tool}"
unset RUNCMDOUTPUTFILE
tool=$work/tool
cat > "$tool" <<'EOF'
#!/bin/sh
d=$("$X11CFG_OS2PATH" "$1") || exit 1
printf 'indexed\n' > "$d/fonts.dir" && printf 'scale\n' > "$d/fonts.scale"
EOF
chmod +x "$tool"

snapshot() {  # DRIVE -> one line an entry, sorted
  python3 - "$1" <<'EOF'
import hashlib, os, stat, sys
top = sys.argv[1]
out = []
for dirpath, dirs, files in os.walk(top):
    for name in dirs + files:
        p = os.path.join(dirpath, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, top)
        try:
            xs = sorted((k, os.getxattr(p, k, follow_symlinks=False)) for k in os.listxattr(p, follow_symlinks=False))
        except OSError:
            xs = []
        line = f"{rel} mode={oct(st.st_mode)} xattrs={xs}"
        if stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                line += f" size={st.st_size} sha={hashlib.sha256(f.read()).hexdigest()[:16]}"
        elif stat.S_ISLNK(st.st_mode):
            line += f" -> {os.readlink(p)}"
        out.append(line)
print("\n".join(sorted(out)))
EOF
}

make_tree() {  # case dest
  local c=$1 d=$2
  rm -rf "$d"
  case $c in
    rewrite*)
      mkdir -p "$d/c/TCPIP/X11/misc" "$d/c/TCPIP/X11/75dpi"
      # 100,000 lines cross the limit's 1 MB blocks; 400-byte lines put
      # line ends at every offset.
      "$gen" config "$d/c/CONFIG.TCP" 100000 "${c#rewrite}"
      ;;
    *)
      "$gen" tree "$d/c" 300 "$c" exact "$tool"
      # Staged index files that differ from the active ones.
      printf 'staged alias\n' > "$d/c/TCPIP/X11/miscPM/fonts.ali"
      printf 'staged index\n' > "$d/c/TCPIP/X11/75dpiPM/fonts.dir"
      python3 -c 'import os, sys
try: os.setxattr(sys.argv[1], "user.DOSATTRIB", b"0x20")
except OSError: pass' "$d/c/TCPIP/X11/miscPM/font000007.xfn"
      ;;
  esac
}

failed=0
for c in rewrite0 rewrite400 swap refresh archive; do
  make_tree "$c" "$work/x"
  make_tree "$c" "$work/l"
  OS2_ROOT=$work/x "$x11cfg" C 'C:\TCPIP' myhost >/dev/null
  OS2_ROOT=$work/l "$limit" "$work/l/c"
  if ! diff <(snapshot "$work/x/c") <(snapshot "$work/l/c") > "$work/diff"; then
    echo "check: $c: the limit's tree differs from x11cfg's (< x11cfg, > limit):" >&2
    head -20 "$work/diff" >&2
    failed=1
  else
    echo "check: $c: same tree ($(snapshot "$work/l/c" | wc -l) entries)"
  fi
done
exit "$failed"
