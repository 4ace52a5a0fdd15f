#!/usr/bin/env bash
# Checks a kernel image: i386 PE, native subsystem, entry at DriverEntry, imports only from
# the allowed modules, no C runtime, no static constructors, the expected exports, and the
# right image checksum (0 means none was computed).
set -euo pipefail
image=$1
allowed=$2
exports=${3:-}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
nm=${NM:-i686-w64-mingw32-nm}
pdbutil=${PDBUTIL:-llvm-pdbutil}
fail() { echo "FAIL $(basename "$image"): $*"; exit 1; }

# The image's symbols as nm lists them (ADDRESS TYPE NAME): from its symbol table, or, for an
# image linked with /DEBUG, from the public symbols of the PDB beside it (SECTION:OFFSET,
# the offset in decimal). PDB names another one to hold the image to.
pdb=${PDB:-${image%.*}.pdb}
symbols() {
  if [ ! -f "$pdb" ]; then $nm "$image"; return; fi
  local -a va=(0)
  local v name at
  for v in $($pdbutil dump --section-headers "$pdb" | awk '$2 == "virtual" && $3 == "address" {print $1}'); do
    va+=("$((16#$v))")
  done
  $pdbutil dump --publics "$pdb" | sed -n 's/.*`\(.*\)`$/\1/p; s/.*addr = \([0-9]*\):\([0-9]*\)$/@\1 \2/p' |
    while read -r name at; do
      if [ "${name:0:1}" = "@" ] && [ -n "$at" ]; then
        printf '%08x T %s\n' "$((16#$base + ${va[$((10#${name:1}))]:-0} + 10#$at))" "$sym"
      else
        sym="$name"
      fi
    done
}

headers=$($objdump -p "$image")
grep -q 'file format pei-i386' <<<"$headers" || fail "not an i386 PE image"
grep -Eq '^Subsystem[[:space:]]+0+1[[:space:]]+\((NT )?[Nn]ative\)' <<<"$headers" || fail "subsystem is not native"

entry=$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$headers")
base=$(awk '/^ImageBase/ {print $2}' <<<"$headers")
if [ -f "$pdb" ]; then
  # The PDB must be the image's own: the debugger matches them by GUID and age.
  guid=$($pdbutil dump --summary "$pdb" | awk '$1 == "GUID:" {print $2}')
  bytes=$(llvm-readobj --coff-debug-directory "$image" | sed -n 's/.*PDBGUID: (\(.*\))/\1/p')
  read -r -a b <<<"$bytes"
  [ ${#b[@]} -eq 16 ] || fail "no CodeView record naming its PDB"
  image_guid="{${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}}"
  [ "$image_guid" = "$guid" ] || fail "its PDB $(basename "$pdb") is another image's ($guid, the image names $image_guid)"
fi
syms=$(symbols | sort -u)
driver_entry=$(awk '$3 == "_DriverEntry@8" {print $1}' <<<"$syms")
[ -n "$driver_entry" ] || fail "no DriverEntry symbol"
[ $((16#$driver_entry - 16#$base)) -eq $((16#$entry)) ] || fail "entry point is not DriverEntry"

dlls=$(awk '/DLL Name:/ {print $3}' <<<"$headers" | sort -u)
for d in $dlls; do
  grep -qiw -- "$d" <<<"$allowed" || fail "imports from $d (allowed: $allowed)"
done
for bad in msvcrt ucrt libgcc mingw; do
  grep -qi "$bad" <<<"$dlls" && fail "imports a C runtime ($bad)"
done

sections=$($objdump -h "$image")
for s in .ctors .dtors .init_array .fini_array .CRT .tls; do
  awk '{print $2}' <<<"$sections" | grep -qx -- "$s" && fail "has a $s section (static constructors or runtime)"
done
if grep -Eq '_GLOBAL__sub_I|__cxa_|__gxx_personality|__Unwind|___chkstk' <<<"$syms"; then
  fail "pulls in C++ runtime support or static constructors"
fi

for e in $exports; do
  grep -Eq "[[:space:]]$e\$" <<<"$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers")" || fail "does not export $e"
done
read -r stored computed < <("$(dirname "$0")/pe_checksum.sh" "$image")
[ "$stored" != 00000000 ] || fail "has no checksum (0; the image's is 0x$computed)"
[ "$stored" = "$computed" ] || fail "checksum 0x$stored is not the image's 0x$computed"

echo "ok $(basename "$image"): pei-i386, native, entry DriverEntry, checksum 0x$computed, imports: $(echo $dlls)$([ -f "$pdb" ] && echo ", its PDB $(basename "$pdb")")"
