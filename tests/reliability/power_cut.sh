#!/usr/bin/env bash
# Power cuts during whole runs of the built x11cfg on a loop-mounted file
# system.
#
#   power_cut.sh FS KIND X11CFG [CUT]
#     FS: ext4 | xfs; KIND: typical | refresh | old_archive | refresh_one |
#     swap_finish | record_finish | overlay; CUT: nolog (default) | log
#
# refresh_one is a refresh whose 75dpi family moves one font. The next
# two start from a typical run killed part way, whose rerun is then the run
# that is cut: swap_finish killed right after the first rename of the misc
# swap (misc gone; the rerun finishes the swap), record_finish right after
# the delete of CONFIG.TCP (the record and the new text in a temporary
# file; the rerun puts it in place). overlay is a swap of misc alone (a few
# files) on an overlay over drive C, both layers on the image: the swap is
# a move by copy.
#
# A fault-free run under strace gives, for each system call that writes,
# flushes, renames or deletes, how often x11cfg makes it. Then, for every
# such call in turn, a fresh copy of the drive image is mounted, x11cfg is
# run under strace until it is stopped (SIGSTOP) as that call returns, the
# file system is shut down without flushing its log (the power cut: what was
# not on stable storage is gone), the process is killed, and the image is
# mounted again (log recovery). With CUT "log" the log is flushed first: the
# cut then comes just after the file system committed every change of
# metadata made so far, as its commit timer may do at any moment, while data
# not flushed is still lost; a rename or delete that ran ahead of the data it
# relies on shows there. Checked afterwards:
#   - CONFIG.TCP holds the old text or the new one, whole; or, between its
#     delete and the rename that follows, it is gone and a temporary file
#     «C:\NNNN» holds the whole new text;
#   - every former active font (fonts.dir and fonts.ali aside), every staged
#     file (fonts.dir and the mark aside) and, where the run keeps the
#     archive (all kinds but typical and old_archive), every archive font is
#     in its family's active, staging or archive directory with its bytes
#     (or, for an active font, those of the staged font of that name): none
#     lost or emptied;
#   - the fault-free run, and a run that ended with exit 0 and was cut at
#     once, have left the whole new state: byte for byte the tree written
#     out by hand in expected_tree (the capture file included);
#   - where CONFIG.TCP is gone, the record X11CFG.REC is there for the
#     rerun;
#   - a clean rerun on the cut tree exits 0 and leaves that new state (the
#     capture file holding index lines only, and temporary files of the
#     cut run, aside).
# The number of cases of each file system and run kind is pinned (`pinned`
# below): a call dropped or added fails the script until the pin is changed
# on purpose. Prints one line per failed case and "power cut FS KIND: cases
# N, held H".
# Needs root; exits 77 (skipped) with a message otherwise. Every mount is made
# in a mount namespace of its own, so that it and its loop device go away
# with the script, also when it is killed.
set -uo pipefail

fs=${1:?file system}
kind=${2:?run kind}
prog=$(realpath "${3:?x11cfg}")
cut=${4:-nolog}
case $cut in
  nolog) shutdown_flags="" ;;
  log) shutdown_flags=-f ;;
  *) echo "unknown cut $cut" >&2; exit 2 ;;
esac
name="power cut $fs $kind${4:+ $cut}"

skip() {
  echo "$name: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (loop devices, mounts, the shutdown ioctl)"
for tool in strace xfs_io unshare "mkfs.$fs" sha1sum; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if [ -z "${X11CFG_POWER_CUT_NS:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace to be had"
  X11CFG_POWER_CUT_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi

# The images on /dev/shm when it is a tmpfs: the cut is the file system's
# shutdown, which loses what it had not written to its loop device, wherever
# the image file lies; on the machine's disk every mount, unmount and flush
# of the image waited for other programs' data there (a case took seconds on
# a busy disk instead of tenths).
scratch=${TMPDIR:-/tmp}
[ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ] && scratch=/dev/shm
work=$(mktemp -d "$scratch/x11cfg-power-cut.XXXXXX") || exit 1
mnt=$work/mnt
mkdir -p "$mnt"
# OS2_ROOT: the mounted image, or for the overlay kind a folder whose c is an
# overlay of the image's lower/c and upper (the swap there is a move by
# copy: a directory of the lower layer cannot be renamed).
root=$mnt
overlay=""
if [ "$kind" = overlay ]; then
  overlay=1
  root=$work/ovl
  mkdir -p "$root/c"
fi
watch=""
cleanup() {
  [ -n "$watch" ] && kill "$watch" 2>/dev/null
  [ -n "$overlay" ] && { umount "$root/c" 2>/dev/null || umount -l "$root/c" 2>/dev/null; }
  umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A pause without a sleep(1) process: a read that times out on a pipe no one
# writes to.
exec {nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$nap_fd" _ || :; }

# Each case on a new image file: mount(8) reuses a loop device still set up
# on the same file, which would bring back the page cache of the case before.
# A loop device set up by mount(8) goes with the last unmount, a moment
# later; it is waited for, so that each script holds one at a time (a
# kernel may have no more than eight).
image=""
images=0
mount_image() {
  local i
  for ((i = 0; i < 100; i++)); do
    if mount -o loop "$1" "$mnt" 2>/dev/null; then
      [ -z "$overlay" ] && return 0
      mount -t overlay overlay -o "lowerdir=$mnt/lower/c,upperdir=$mnt/upper,workdir=$mnt/ovwork" "$root/c" &&
        return 0
      echo "$name: cannot mount the overlay of $1" >&2
      exit 1
    fi
    nap 0.1  # every loop device taken for now
  done
  echo "$name: cannot mount $1: $(mount -o loop "$1" "$mnt" 2>&1)" >&2
  exit 1
}
unmount_image() {
  local i
  # A killed x11cfg may still be on its way out, holding files open there.
  if [ -n "$overlay" ]; then
    for ((i = 0; i < 100; i++)); do
      [[ "$(</proc/mounts)" == *" $root/c "* ]] || break
      umount "$root/c" 2>/dev/null && break
      nap 0.05
    done
  fi
  for ((i = 0; i < 100; i++)); do
    umount "$mnt" 2>/dev/null && break
    nap 0.05
  done
  for ((i = 0; i < 200; i++)); do
    [ -z "$(losetup -j "$1" 2>/dev/null)" ] && return 0
    nap 0.01
  done
}

# ---- The drive tree ----------------------------------------------------------

old_config=$'REM TCP/IP settings\r\nSET DISPLAY=oldhost:0\r\nSET HOSTNAME=box\r\n'
new_config=$'REM TCP/IP settings\r\nSET DISPLAY=myhost:0\r\nSET HOSTNAME=box\r\nSET XFILES=C:\\TCPIP\\X11\r\n'

# The stand-in index tool: rebuilds fonts.dir of the directory it is given
# (a full path on drive C:, found under $OS2_ROOT/c). Only the shell runs,
# no subshell or other program.
tool_script='#!/bin/sh
set -f
d=${1#C:} p=
IFS="\\"
for c in $d; do [ -n "$c" ] && p=$p/$c; done
printf "index of %s\n" "${p##*/}" > "$OS2_ROOT/c$p/fonts.dir"
echo "indexed $1"
exit 0
'

X=c/TCPIP/X11
# Files of some size, so that data and metadata reach the disk at different
# times; the bytes name the directory and the role.
put() {  # put DIR ROLE NAME...
  local dir=$1 role=$2
  shift 2
  mkdir -p "$dir"
  for n in "$@"; do
    { printf '%s %s\n' "$role" "$n"; head -c 20000 /dev/zero | tr '\0' "${n:0:1}"; } > "$dir/$n"
  done
}

case $kind in
  swap_finish | record_finish) base_kind=typical ;;
  *) base_kind=$kind ;;
esac

build_tree() {  # in the mounted file system
  mkdir -p c
  printf '%s' "$old_config" > c/CONFIG.TCP
  mkdir -p c/TCPIP/bin
  printf '%s' "$tool_script" > c/TCPIP/bin/mkfontdr.exe
  chmod 755 c/TCPIP/bin/mkfontdr.exe
  case $base_kind in
    typical)
      put $X/misc active 6x13.pcf cursor.pcf hanglg16.pcf jiskan16.pcf k14.pcf fonts.dir fonts.ali
      put $X/miscPM staged 6x13.xfn cursor.xfn fixed.xfn fonts.dir fonts.ali
      put $X/75dpi active courR12.pcf helvR12.pcf fonts.dir
      put $X/75dpiPM staged courR12.xfn helvR12.xfn fonts.dir fonts.ali ;;
    refresh)
      put $X/misc active 6x13.xfn cursor.xfn hanglg16.pcf k14.pcf fonts.dir fonts.ali
      put $X/miscPCF archive 6x13.pcf cursor.pcf
      put $X/miscPM staged 6x13.xfn fixed.xfn cursor.xfn fonts.dir fonts.ali
      put $X/75dpi active courR12.xfn fonts.dir fonts.ali
      put $X/75dpiPCF archive courR12.pcf
      put $X/75dpiPM staged courR12.xfn helvR12.xfn fonts.dir fonts.ali ;;
    overlay)  # misc alone, a few files: each is copied
      put $X/misc active 6x13.pcf k14.pcf fonts.dir
      put $X/miscPM staged 6x13.xfn fonts.dir fonts.ali ;;
    refresh_one)  # misc has nothing staged and stays as it is
      put $X/misc active 6x13.xfn k14.pcf fonts.dir fonts.ali
      put $X/75dpi active courR12.xfn fonts.dir fonts.ali
      put $X/75dpiPCF archive courR12.pcf
      put $X/75dpiPM staged helvR12.xfn fonts.dir fonts.ali ;;
    old_archive)
      put $X/misc active 6x13.pcf cursor.pcf jiskan16.pcf k14.pcf fonts.dir fonts.ali
      put $X/miscPCF "old archive" 6x13.pcf k14.pcf olderfont.pcf fonts.dir
      put $X/miscPM staged 6x13.xfn cursor.xfn fonts.dir fonts.ali
      put $X/75dpi active courR12.pcf fonts.dir
      put $X/75dpiPCF "old archive" courR12.pcf fonts.dir
      put $X/75dpiPM staged courR12.xfn fonts.dir fonts.ali ;;
    *) echo "unknown run kind $kind" >&2; exit 2 ;;
  esac
}

# The tree a whole run leaves, written out by hand from the trees above (not
# taken from a run), in the current directory: the fonts with the bytes
# `put` gave them, the indexes and the capture file as the stand-in tool
# writes them.
expected_tree() {
  mkdir -p c/TCPIP/bin
  printf '%s' "$new_config" > c/CONFIG.TCP
  # The killed run's temporary file stays (the rerun takes the next name).
  [ "$kind" = swap_finish ] && printf '%s' "$new_config" > c/0001
  printf '%s' "$tool_script" > c/TCPIP/bin/mkfontdr.exe
  local d
  local indexed="misc 75dpi"
  [ "$kind" = refresh_one ] && indexed=75dpi
  [ "$kind" = overlay ] && indexed=misc
  for d in $indexed; do
    mkdir -p "$X/$d" "$X/${d}PCF"
    printf 'index of %s\n' "$d" > "$X/$d/fonts.dir"
    sh -c 'echo "indexed $1"' sh "C:\\TCPIP\\X11\\$d" >> c/TCPIP/mkfontdr.log
  done
  case $base_kind in
    typical)
      put $X/misc staged 6x13.xfn cursor.xfn fixed.xfn fonts.ali
      put $X/misc active hanglg16.pcf jiskan16.pcf k14.pcf
      put $X/miscPCF active 6x13.pcf cursor.pcf fonts.dir fonts.ali
      put $X/75dpi staged courR12.xfn helvR12.xfn fonts.ali
      put $X/75dpiPCF active courR12.pcf helvR12.pcf fonts.dir ;;
    refresh)
      put $X/misc staged 6x13.xfn fixed.xfn cursor.xfn fonts.ali
      put $X/misc active hanglg16.pcf k14.pcf
      put $X/miscPCF archive 6x13.pcf cursor.pcf
      put $X/75dpi staged courR12.xfn helvR12.xfn fonts.ali
      put $X/75dpiPCF archive courR12.pcf ;;
    overlay)
      put $X/misc staged 6x13.xfn fonts.ali
      put $X/misc active k14.pcf
      put $X/miscPCF active 6x13.pcf fonts.dir ;;
    refresh_one)
      rmdir "$X/miscPCF" 2>/dev/null
      put $X/misc active 6x13.xfn k14.pcf fonts.dir fonts.ali
      put $X/75dpi staged helvR12.xfn fonts.ali
      put $X/75dpi active courR12.xfn
      put $X/75dpiPCF archive courR12.pcf ;;
    old_archive)
      put $X/misc staged 6x13.xfn cursor.xfn fonts.ali
      put $X/misc active jiskan16.pcf k14.pcf
      put $X/miscPCF active 6x13.pcf cursor.pcf fonts.dir fonts.ali
      put $X/75dpi staged courR12.xfn fonts.ali
      put $X/75dpiPCF active courR12.pcf fonts.dir ;;
  esac
}

case $fs in
  xfs) size=320M; mkfs=(mkfs.xfs -q -f) ;;
  ext4) size=64M; mkfs=(mkfs.ext4 -q -F) ;;
  *) echo "unknown file system $fs" >&2; exit 2 ;;
esac
truncate -s "$size" "$work/template.img"
"${mkfs[@]}" "$work/template.img" >/dev/null || skip "mkfs.$fs failed"
for ((i = 0; i < 20; i++)); do  # a machine without loop devices skips
  mount -o loop "$work/template.img" "$mnt" 2>/dev/null && break
  [ "$i" -eq 19 ] && skip "cannot mount a loop image: $(mount -o loop "$work/template.img" "$mnt" 2>&1)"
  nap 0.1
done
if [ -n "$overlay" ]; then
  mkdir -p "$mnt/lower" "$mnt/upper" "$mnt/ovwork" && (cd "$mnt/lower" && build_tree)
else
  (cd "$mnt" && build_tree)
fi
unmount_image "$work/template.img"

# ---- Running and cutting -------------------------------------------------------

# What a case does between its runs is done in the shell itself, without a
# program per look: a case takes tenths of a second, and the programs it
# started took most of that.

# The state letter of process $1 (R, S, Z...); empty when it is gone.
state_of() {
  local stat=""
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null
  stat=${stat##*) }
  printf '%s' "${stat%% *}"
}

# The children of process $1 into `kids`: from the kernel's list where it
# keeps one, which pgrep -P would find by reading all of /proc.
children_of() {
  kids=""
  if [ -r "/proc/$1/task/$1/children" ]; then
    { read -r kids <"/proc/$1/task/$1/children"; } 2>/dev/null || :
  else
    kids=$(pgrep -P "$1")
  fi
}

# Whether file $1 has a line holding $2.
holds_line() {
  local line
  [ -f "$1" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line == *"$2"* ]] && return 0
  done <"$1"
  return 1
}

writing=write,pwrite64,writev,copy_file_range,ftruncate,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat,rmdir

fresh_mount() {
  [ -n "$image" ] && rm -f "$image"
  images=$((images + 1))
  image=$work/case$images.img
  cp --sparse=always "$work/template.img" "$image"
  mount_image "$image"
}

run_x11cfg() {  # run_x11cfg STRACE-ARGS...: x11cfg under strace, in the background
  (cd "$work" && OS2_ROOT=$root RUNCMDOUTPUTFILE='C:\TCPIP\mkfontdr.log' \
    exec strace -qq "$@" "$prog" C 'C:\TCPIP' myhost >/dev/null 2>&1) &
  tracer=$!
}

# The power cut: the file system stops at once, its log not flushed; the
# processes (`$@`) are ended, then the image is mounted again.
cut_and_remount() {
  xfs_io -x -c "shutdown $shutdown_flags" "$mnt" || echo "shutdown of $mnt failed" >&2
  local p i
  [ $# -gt 0 ] && kill -KILL "$@" 2>/dev/null
  wait "$tracer" 2>/dev/null
  for p in "$@"; do  # gone, or a zombie that holds nothing open
    for ((i = 0; i < 200; i++)); do
      [[ "$(state_of "$p")" =~ ^(Z|X|)$ ]] && break
      nap 0.01
    done
  done
  unmount_image "$image"
  mount_image "$image"
}

# sha1 of every regular file below c/, one "hash path" line each. The run's
# hidden lock files are left out: their removal at the release is not
# flushed (nothing depends on it), so a cut just after exit 0 may keep them,
# and the next run takes them over.
listing() { (cd "$root" && find c -type f ! -name '.x11cfg-*.lock' -print0 | sort -z | xargs -0 -r sha1sum); }

families=("misc miscPM miscPCF" "75dpi 75dpiPM 75dpiPCF")

# The derived kinds: a typical run on the template stopped right after the
# call that the pattern names (as in the cuts below: a SIGKILL injected
# there would end it before the call), killed, and its page cache written
# out: the tree such a run leaves, whose rerun is then the run under test.
case $kind in
  swap_finish) kill_call=renameat2 kill_at='"misc", [0-9]+, "miscPCF"' ;;
  record_finish) kill_call=unlinkat kill_at='"CONFIG.TCP"' ;;
  *) kill_call="" ;;
esac
if [ -n "$kill_call" ]; then
  fresh_mount
  run_x11cfg -o "$work/pretrace" -e trace="$kill_call"
  wait "$tracer"
  unmount_image "$image"
  n=0 kill_n=""
  while IFS= read -r line; do
    [[ $line == "$kill_call("* ]] || continue
    n=$((n + 1))
    [[ $line =~ $kill_at ]] && { kill_n=$n; break; }
  done <"$work/pretrace"
  if [ -z "$kill_n" ]; then
    echo "$name: no $kill_call matching $kill_at in the typical run"
    exit 1
  fi
  image=""
  mount_image "$work/template.img"
  run_x11cfg -o "$work/preout" -e trace="$kill_call" -e signal=SIGSTOP \
    -e inject="$kill_call:signal=SIGSTOP:when=$kill_n"
  for ((i = 0; i < 3000; i++)); do
    holds_line "$work/preout" 'stopped by SIGSTOP' && break
    nap 0.005
  done
  children_of "$tracer"
  # shellcheck disable=SC2086 # one word a process
  kill -KILL "$tracer" $kids 2>/dev/null
  wait "$tracer" 2>/dev/null
  sync -f "$root/c"
  case $kind in
    swap_finish) [ ! -e "$root/$X/misc" ] && [ -d "$root/$X/miscPCF" ] && [ -d "$root/$X/miscPM" ] ;;
    record_finish) [ ! -e "$root/c/CONFIG.TCP" ] && [ -f "$root/c/X11CFG.REC" ] ;;
  esac || { echo "$name: the killed run left another tree: $(cd "$root" && find c | sort | tr '\n' ' ')"; exit 1; }
  unmount_image "$work/template.img"
fi

# What must survive, from the template: "role family name hash" lines.
mount_image "$work/template.img"
before=$(
  for fam in "${families[@]}"; do
    read -r active staging archive <<<"$fam"
    for f in "$root/$X/$active"/*; do
      [ -f "$f" ] || continue
      n=${f##*/}
      [ "$n" = fonts.dir ] || [ "$n" = fonts.ali ] || echo "active $active $n $(sha1sum <"$f" | cut -c1-40)"
    done
    for f in "$root/$X/$staging"/*; do
      [ -f "$f" ] || continue
      n=${f##*/}
      # The mark of an unfinished swap goes once the index is rebuilt.
      [ "$n" = fonts.dir ] || [ "$n" = mkfontdr.pnd ] || echo "staged $active $n $(sha1sum <"$f" | cut -c1-40)"
    done
    if [ "$base_kind" != typical ] && [ "$base_kind" != old_archive ] || [ "$kind" != "$base_kind" ]; then
      for f in "$root/$X/$archive"/*; do
        [ -f "$f" ] && echo "archive $active ${f##*/} $(sha1sum <"$f" | cut -c1-40)"
      done
    fi
  done
)
unmount_image "$work/template.img"

# Each family's staging and archive directory by its active one, and the
# staged fonts' hashes by "active/name".
declare -A staging_of=() archive_of=() staged_sum_of=()
for fam in "${families[@]}"; do
  read -r active staging archive <<<"$fam"
  staging_of[$active]=$staging
  archive_of[$active]=$archive
done
while read -r role active n sum; do
  [ "$role" = staged ] && staged_sum_of[$active/$n]=$sum
done <<<"$before"

# sha1 of every regular file below c/ of the tree now mounted, by its path
# below the mount point.
declare -A sums=()
hash_tree() {
  local sum path
  sums=()
  while read -r sum path; do
    sums[${path#"$root"/}]=$sum
  done < <(find "$root/c" -type f -print0 | xargs -0 -r sha1sum)
}

# The problems of the tree now mounted; empty when the invariants hold.
check_tree() {
  local problems="" p whole="" role active n sum d ok got staged
  hash_tree
  if [ -n "${sums[c/CONFIG.TCP]+set}" ]; then
    [ "${sums[c/CONFIG.TCP]}" = "$old_sum" ] || [ "${sums[c/CONFIG.TCP]}" = "$new_sum" ] ||
      problems+=" CONFIG.TCP neither old nor new;"
  else
    for p in "${!sums[@]}"; do
      [[ $p =~ ^c/[0-9]{4}$ ]] && [ "${sums[$p]}" = "$new_sum" ] && whole=1
    done
    [ -n "$whole" ] || problems+=" CONFIG.TCP gone without the whole new text in a temporary file;"
    [ -n "${sums[c/X11CFG.REC]+set}" ] || problems+=" CONFIG.TCP gone without the record X11CFG.REC;"
  fi
  while read -r role active n sum; do
    [ -n "$role" ] || continue
    staged=${staged_sum_of[$active/$n]:-}
    ok=""
    for d in "$active" "${staging_of[$active]}" "${archive_of[$active]}"; do
      got=${sums[$X/$d/$n]:-}
      [ -n "$got" ] || continue
      if [ "$got" = "$sum" ] || { [ "$role" = active ] && [ -n "$staged" ] && [ "$got" = "$staged" ]; }; then
        ok=1
        break
      fi
    done
    [ -n "$ok" ] || problems+=" $role $active/$n lost or emptied;"
  done <<<"$before"
  printf '%s' "$problems"
}

# After a cut: a clean rerun on the tree now mounted must exit 0 and leave
# the expected tree, but for the capture file, which must hold index lines
# only (the cut run may have written some), and temporary files «C:\NNNN»
# the cut run left. Prints its problems.
settled_listing() { grep -v -E ' c/([0-9]{4}|TCPIP/mkfontdr\.log)$' || :; }
rerun_problems() {
  local rc line problems=""
  (cd "$work" && OS2_ROOT=$root RUNCMDOUTPUTFILE='C:\TCPIP\mkfontdr.log' \
    exec "$prog" C 'C:\TCPIP' myhost >/dev/null 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || problems+=" rerun exit $rc;"
  local got
  got=$(listing | settled_listing)
  [ "$got" = "$expected_settled" ] ||
    problems+=" rerun left: $(diff <(echo "$expected_settled") <(echo "$got") | grep '^[<>]' | tr '\n' ' ');"
  if [ -f "$root/c/TCPIP/mkfontdr.log" ]; then
    while IFS= read -r line; do
      [[ $'\n'$index_lines$'\n' == *$'\n'"$line"$'\n'* ]] || { problems+=" capture file line '$line';"; break; }
    done <"$root/c/TCPIP/mkfontdr.log"
  elif [ "$kind" != record_finish ]; then
    problems+=" no capture file after the rerun;"
  fi
  printf '%s' "$problems"
}

old_sum=$(printf '%s' "$old_config" | sha1sum | cut -c1-40)
new_sum=$(printf '%s' "$new_config" | sha1sum | cut -c1-40)

mkdir "$work/expected"
expected=$(cd "$work/expected" && expected_tree && find c -type f -print0 | sort -z | xargs -0 -r sha1sum)
expected_settled=$(echo "$expected" | settled_listing)
index_lines=$(cat "$work/expected/c/TCPIP/mkfontdr.log")  # as the stand-in's echo writes them

# The fault-free run: how often each call is made; it must leave the
# expected tree.
fresh_mount
run_x11cfg -f -o "$work/trace" -e trace="$writing"
wait "$tracer"
rc=$?
sync -f "$root/c"
problems=""
[ "$(listing)" = "$expected" ] || problems=$(diff <(echo "$expected") <(listing) | grep '^[<>]' | tr '\n' ' ')
unmount_image "$image"
if [ "$rc" -ne 0 ] || [ -n "$problems" ]; then
  echo "$name: the fault-free run exited $rc${problems:+, not the expected tree: $problems}"
  exit 1
fi
declare -A count=()
main_pid=$(head -1 "$work/trace" | cut -d' ' -f1)
while read -r pid call _; do
  [ "$pid" = "$main_pid" ] || continue  # the index tool's own calls are not ours
  call=${call%%(*}
  [[ ",$writing," == *",$call,"* ]] || continue
  count[$call]=$((${count[$call]:-0} + 1))
done <"$work/trace"

cases=0
held=0
failures=()

# A limit set by the number of cases (each is some tenths of a second),
# for a hang: past it the case under way is named and the script ends,
# before ctest's own timeout would end it without a word.
total=1
for call in "${!count[@]}"; do total=$((total + count[$call])); done
limit=$((60 + 5 * total))
echo "set-up" >"$work/case"
(
  while [ "$SECONDS" -lt "$limit" ]; do sleep 1; done
  echo "$name: TIMEOUT after ${SECONDS} s (limit $limit s for $total cases), in case: $(cat "$work/case")"
  kill -TERM $$
) &
watch=$!

# Stopped as call `n` of kind `call` returns (strace delivers the signal
# then): the state after that call and every one before it. With
# X11CFG_LONG_TESTS=1 (tools/test --long) at every such call; otherwise (the
# test command's part) ext4 takes every second call and xfs the others, in
# both cut forms, so that each call is cut without and with the log.
part_of=-1
if [ "${X11CFG_LONG_TESTS:-0}" = 0 ]; then
  case $fs in ext4) part_of=0 ;; *) part_of=1 ;; esac
fi
skipped=0
k=0
for call in $(printf '%s\n' "${!count[@]}" | sort); do
  for ((n = 1; n <= count[$call]; n++)); do
    cases=$((cases + 1))
    k=$((k + 1))
    if [ "$part_of" -ge 0 ] && [ $((k % 2)) -ne "$part_of" ]; then
      skipped=$((skipped + 1))
      continue
    fi
    echo "$call #$n" >"$work/case"
    fresh_mount
    rm -f "$work/out"
    run_x11cfg -o "$work/out" -e trace="$call" -e signal=SIGSTOP -e inject="$call:signal=SIGSTOP:when=$n"
    stopped=""
    for ((i = 0; i < 3000; i++)); do
      if holds_line "$work/out" 'stopped by SIGSTOP'; then
        stopped=1
        break
      fi
      kill -0 "$tracer" 2>/dev/null || break
      nap 0.005
    done
    if [ -z "$stopped" ]; then
      failures+=("$call #$n: x11cfg was not stopped there")
      kill -KILL "$tracer" 2>/dev/null
      wait "$tracer" 2>/dev/null
      unmount_image "$image"
      continue
    fi
    children_of "$tracer"
    # shellcheck disable=SC2086 # one word a process
    cut_and_remount "$tracer" $kids
    problems=$(check_tree)
    problems+=$(rerun_problems)
    unmount_image "$image"
    if [ -z "$problems" ]; then
      held=$((held + 1))
    else
      failures+=("$call #$n:$problems")
    fi
  done
done

# A run that ends with exit 0, cut at once.
cases=$((cases + 1))
echo "after exit 0" >"$work/case"
fresh_mount
run_x11cfg -o /dev/null -e trace=none
wait "$tracer"
rc=$?
cut_and_remount
problems=$(check_tree)
[ "$rc" -eq 0 ] || problems+=" exit $rc;"
[ "$(listing)" = "$expected" ] || problems+=" not the whole new state: $(diff <(echo "$expected") <(listing) | grep '^[<>]' | tr '\n' ' ');"
unmount_image "$image"
if [ -z "$problems" ]; then
  held=$((held + 1))
else
  failures+=("after exit 0:$problems")
fi

# The cases of each file system and run kind (both cut forms alike): the
# fault-free run's writing calls, and the cut after exit 0.
declare -A pinned=(
  [ext4 typical]=41 [ext4 refresh]=70 [ext4 old_archive]=48
  [ext4 refresh_one]=40 [ext4 swap_finish]=39 [ext4 record_finish]=19 [ext4 overlay]=73
  [xfs typical]=41 [xfs refresh]=70 [xfs old_archive]=48
  [xfs refresh_one]=40 [xfs swap_finish]=39 [xfs record_finish]=19 [xfs overlay]=73
)
for f in "${failures[@]}"; do echo "$name: $f"; done
[ "$skipped" -gt 0 ] && left=", left to the other file system $skipped" || left=""
echo "$name: cases $cases, held $held$left"
if [ "$cases" -ne "${pinned[$fs $kind]}" ]; then
  echo "$name: $cases cases, not the ${pinned[$fs $kind]} pinned: a writing call came or went"
  exit 1
fi
[ "$held" -eq $((cases - skipped)) ]
