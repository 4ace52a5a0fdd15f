#!/usr/bin/env bash
# The PE image checksum as the kernel's loader computes it: the file's 16-bit words summed
# with end-around carry (an odd last byte is a word of its own, the checksum field counts as
# zero), plus the file's length.
#   pe_checksum.sh IMAGE          prints the stored and the computed checksum (hex, that order)
#   pe_checksum.sh --write IMAGE  stores the computed one (lld-link 14 has no /RELEASE)
set -euo pipefail
write=0
if [ "${1:-}" = "--write" ]; then write=1; shift; fi
image=$1

u32() { od -An -v -tu4 -j "$2" -N 4 "$1" | tr -d ' '; }
pe=$(u32 "$image" 60)
field=$((pe + 24 + 64))
length=$(stat -c %s "$image")

computed=$(od -An -v -tu1 "$image" | awk -v field="$field" -v filelen="$length" '
  { for (i = 1; i <= NF; i++) {
      if (n >= field && n < field + 4) v = 0; else v = $i
      if (n % 2 == 0) sum += v; else sum += v * 256
      if (sum >= 65536) sum = sum % 65536 + int(sum / 65536)
      n++
  } }
  END { printf "%08x\n", sum + filelen }')
if [ $write -eq 0 ]; then
  printf '%08x %s\n' "$(u32 "$image" "$field")" "$computed"
  exit 0
fi
bytes=""
for shift in 0 8 16 24; do bytes+=$(printf '\\x%02x' $(((16#$computed >> shift) & 255))); done
printf "$bytes" | dd of="$image" bs=1 seek="$field" conv=notrunc status=none
