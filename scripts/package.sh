#!/usr/bin/env bash
# Lays out build/package, one installable folder per image set, each with its own copy of the
# INF, held to its folder:
#   .               the free images of the target build (mingw-w64 gcc)
#   checked/        its checked images (when a build made them)
#   clang/          the free images of the clang build (the driver kit's dialect), with their
#                   PDB symbol files for the kernel debugger
#   clang/checked/  its checked images, with their PDBs
# Every INF carries DriverVer from the build: the date of the commit built (UTC; or of
# SOURCE_DATE_EPOCH when set, as reproducible builds give it), and the project's version from
# CMake with the number of commits as its fourth part, so that a later commit ranks higher.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/package
check=build/host/bin/voxa_infcheck

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/host/CMakeCache.txt)
[ -n "$version" ] || { echo "package: no project version in build/host/CMakeCache.txt" >&2; exit 1; }
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%m/%d/%Y)
else
  date=$(TZ=UTC git log -1 --format=%cd --date=format-local:%m/%d/%Y 2>/dev/null) ||
    { echo "package: no commit to date the driver by (set SOURCE_DATE_EPOCH)" >&2; exit 1; }
fi
build=$(git rev-list --count HEAD 2>/dev/null || echo 0)
driver_ver="$date,$version.$build"

# pack DIR IMAGES [pdb]: the INF and the images of IMAGES in DIR, the PDBs too when asked.
pack() {
  local dir=$1 images=$2 pdb=${3:-} f
  mkdir -p "$dir"
  sed "s|^DriverVer *=.*|DriverVer   = $driver_ver|" win32/voxacam.inf >"$dir/voxacam.inf"
  for f in voxacam voxajpeg; do
    cp "$images/$f.sys" "$dir/"
    if [ -n "$pdb" ]; then cp "$images/$f.pdb" "$dir/"; fi
  done
  "$check" "$dir/voxacam.inf" --built "$images/voxacam.sys"
}

rm -rf "$out"
pack "$out" build/win32/bin
checked=${VOXA_CHECKED_IMAGES:-build/win32-checked/bin}
if [ -f "$checked/voxacam.sys" ] && [ -f "$checked/voxajpeg.sys" ]; then pack "$out/checked" "$checked"; fi
pack "$out/clang" build/win32-clang/bin pdb
if [ -f build/win32-clang-checked/bin/voxacam.sys ]; then
  pack "$out/clang/checked" build/win32-clang-checked/bin pdb
fi
echo "package: $out, DriverVer $driver_ver ($(cd "$out" && find . -type f | sort | tr '\n' ' '))"
