#!/usr/bin/env bash
# The shell equivalent of one whole x11cfg run (C:\TCPIP, myhost) on the boot
# drive whose host directory is DRIVE: the same changes with sed, mv, cp and
# rm, in the same order, with the same decisions.
#
#   fonts.sh DRIVE exact|other
#
# "other" is for a tree whose names are all spelled in another case (see
# gen.cpp): the script uses the names as they are on disk, as a script written
# for that tree would, and gives a renamed entry the spelling x11cfg gives it.
set -u
export LC_ALL=C
drive=$1
case_mode=$2
here=$(dirname "$0")

n() {  # the on-disk spelling of a name
  local s=$1
  if [ "$case_mode" = other ]; then
    if [ "$s" != "${s^^}" ]; then s=${s^^}; else s=${s,,}; fi
  fi
  printf '%s' "$s"
}

cfg=$drive/$(n CONFIG.TCP)
tcpip=$drive/$(n TCPIP)
x=$tcpip/$(n X11)
tool=$tcpip/$(n bin)/$(n mkfontdr.exe)
xfn=$(n xfn)
cjk_fonts="hanglg16.pcf hanglm16.pcf hanglm24.pcf jiskan16.pcf jiskan24.pcf k14.pcf"

sed -f "$here/config.sed" "$cfg" > "$drive/0001" || exit 1

has_xfn() { [ -n "$(find "$1" -maxdepth 1 -type f -name "*.$xfn" -print -quit)" ]; }

carry_cjk() {  # archive active
  local f
  for f in $cjk_fonts; do
    if [ -r "$1/$(n "$f")" ]; then mv "$1/$(n "$f")" "$2/" || return 1; fi
  done
}

family() {  # name with-cjk
  local act=$x/$(n "$1") sp=$x/$(n "$1PM") arc=$x/$(n "$1PCF")
  # A renamed directory takes the spelling x11cfg gives it.
  local new_act=$x/$1 new_arc=$x/$1PCF
  { [ -d "$sp" ] && has_xfn "$sp"; } || return 0
  if [ -d "$arc" ]; then
    if has_xfn "$act"; then
      mv -f "$sp/$(n fonts.dir)" "$act/" &&
        mv -f "$sp/$(n fonts.ali)" "$act/" &&
        find "$sp" -maxdepth 1 -type f -name "*.$xfn" \
          -exec cp --preserve=mode,timestamps,xattr -t "$act" {} + || return 1
    else
      find "$arc" -maxdepth 1 -type f -exec rm -f {} + &&
        rmdir "$arc" && mv "$act" "$new_arc" && mv "$sp" "$new_act" || return 1
      act=$new_act
      if [ "$2" = 1 ]; then carry_cjk "$new_arc" "$act" || return 1; fi
    fi
  else
    mv "$act" "$new_arc" && mv "$sp" "$new_act" || return 1
    act=$new_act
    if [ "$2" = 1 ]; then carry_cjk "$new_arc" "$act" || return 1; fi
  fi
  "$tool" "$act"
}

status=0
family misc 1 && family 75dpi 0 || status=1

for sp in "$x/$(n miscPM)" "$x/$(n 75dpiPM)"; do
  if [ -d "$sp" ]; then
    find "$sp" -maxdepth 1 -type f -exec rm -f {} + && rmdir "$sp" || status=1
  fi
done

if [ $status = 0 ]; then
  rm -f "$cfg" && mv "$drive/0001" "$drive/CONFIG.TCP" || status=1
fi
exit $status
