#!/usr/bin/env bash
# The dependency rules, checked on every #include of the tree:
#   driver/, descriptors/, control/  platform/ and each other, and the freestanding headers
#   jpeg/                            platform/ and itself, and the freestanding headers
#   platform/                        itself, and the freestanding headers
#   sim/, tools/                     never the driver's folders (they know it only through
#                                    what it registers)
# Lists every include that breaks them and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/source_files.sh

freestanding=" stdint.h stddef.h stdarg.h "
driver_dirs=" driver descriptors control "

# Folders of ours a file in folder $1 may include; "*" for any but the driver's folders.
allowed_ours() {
  case $1 in
    driver|descriptors|control) echo " platform driver descriptors control " ;;
    jpeg) echo " platform jpeg " ;;
    platform) echo " platform " ;;
    *) echo "*" ;;
  esac
}

bad=0
report() {
  echo "  $1: $2" >&2
  bad=1
}

while IFS= read -r f; do
  dir=${f%%/*}
  case $dir in
    driver|descriptors|control|jpeg|platform|sim|tools) ;;
    *) continue ;;
  esac
  ours=$(allowed_ours "$dir")
  kernel=no
  [ "$ours" != "*" ] && kernel=yes
  while IFS= read -r hit; do
    line=${hit%%:*}
    text=${hit#*:}
    where="$f:$line"
    if [[ $text =~ \#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      name=${BASH_REMATCH[1]}
      if [ $kernel = yes ] && [[ $freestanding != *" $name "* ]]; then
        report "$where" "host header <$name> in kernel code"
      fi
      continue
    fi
    [[ $text =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    name=${BASH_REMATCH[1]}
    # Quoted names resolve beside the including file first, then from the tree's root.
    if [ -f "$(dirname "$f")/$name" ]; then
      target=$(realpath -m --relative-to=. "$(dirname "$f")/$name")
    elif [ -f "$name" ]; then
      target=$(realpath -m --relative-to=. "$name")
    else
      [ $kernel = yes ] && report "$where" "\"$name\" is no header of this tree"
      continue
    fi
    tdir=${target%%/*}
    if [ "$ours" = "*" ]; then
      [[ $driver_dirs == *" $tdir "* ]] && report "$where" "\"$name\": $dir/ may not include the driver's $tdir/"
    elif [[ $target == ../* || $ours != *" $tdir "* ]]; then
      allowed=${ours# }
      report "$where" "\"$name\": $dir/ may include only ${allowed% }"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$f" || true)
done < <(source_files)

if [ $bad -ne 0 ]; then
  echo "check_includes: includes above break the dependency rules" >&2
  exit 1
fi
echo "check_includes: dependency rules hold"
