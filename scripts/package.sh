#!/usr/bin/env bash
# Lays out build/package: the INF and the free images of the target build, the checked
# images (when a build made them) in checked/ with their own copy of the INF, and holds each
# INF to its folder.
set -euo pipefail
cd "$(dirname "$0")/.."
images=build/win32/bin
checked=${VOXA_CHECKED_IMAGES:-build/win32-checked/bin}
out=build/package
check=build/host/bin/voxa_infcheck

rm -rf "$out"
mkdir -p "$out"
cp win32/voxacam.inf "$images/voxacam.sys" "$images/voxajpeg.sys" "$out/"
"$check" "$out/voxacam.inf" --built "$images/voxacam.sys"
if [ -f "$checked/voxacam.sys" ] && [ -f "$checked/voxajpeg.sys" ]; then
  mkdir -p "$out/checked"
  cp win32/voxacam.inf "$checked/voxacam.sys" "$checked/voxajpeg.sys" "$out/checked/"
  "$check" "$out/checked/voxacam.inf" --built "$checked/voxacam.sys"
fi
echo "package: $out ($(cd "$out" && find . -type f | sort | tr '\n' ' '))"
