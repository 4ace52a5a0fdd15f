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
fail() { echo "FAIL $(basename "$image"): $*"; exit 1; }

headers=$($objdump -p "$image")
grep -q 'file format pei-i386' <<<"$headers" || fail "not an i386 PE image"
grep -Eq '^Subsystem[[:space:]]+0+1[[:space:]]+\((NT )?[Nn]ative\)' <<<"$headers" || fail "subsystem is not native"

entry=$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$headers")
base=$(awk '/^ImageBase/ {print $2}' <<<"$headers")
driver_entry=$($nm "$image" | awk '$3 == "_DriverEntry@8" {print $1}')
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
if $nm "$image" | grep -Eq '_GLOBAL__sub_I|__cxa_|__gxx_personality|__Unwind|___chkstk'; then
  fail "pulls in C++ runtime support or static constructors"
fi

for e in $exports; do
  grep -Eq "[[:space:]]$e\$" <<<"$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers")" || fail "does not export $e"
done
read -r stored computed < <("$(dirname "$0")/pe_checksum.sh" "$image")
[ "$stored" != 00000000 ] || fail "has no checksum (0; the image's is 0x$computed)"
[ "$stored" = "$computed" ] || fail "checksum 0x$stored is not the image's 0x$computed"

echo "ok $(basename "$image"): pei-i386, native, entry DriverEntry, checksum 0x$computed, imports: $(echo $dlls | tr '\n' ' ')"
