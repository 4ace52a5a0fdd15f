#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping those already present.
set -euo pipefail
native=(g++ cmake ninja-build binutils g++-multilib g++-mingw-w64-i686 binutils-mingw-w64-i686
        googletest libgtest-dev libbenchmark-dev libturbojpeg0-dev libjpeg62-turbo-dev libjpeg-turbo-progs libpng-dev
        clang-format clang lld llvm "libgif-dev:$(dpkg --print-architecture)"
        # libFuzzer targets (clang's runtimes), ThreadSanitizer, static analysis.
        libclang-rt-14-dev libtsan2 clang-tidy cppcheck)
# 32-bit libraries for the -m32 build of the simulation and its tests.
foreign=(libturbojpeg0-dev:i386 libjpeg62-turbo-dev:i386 libpng-dev:i386 zlib1g-dev:i386 libgif-dev:i386)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${native[@]}" "${foreign[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
