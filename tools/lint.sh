#!/usr/bin/env bash
# Checks the C++ of src/, kit/, tests/ and bench/ against the house's one
# formatting (.clang-format) and with clang-tidy's checks for real faults
# and the house's habits (.clang-tidy: function size, complexity, names), on
# the compile commands of a configured build; that text reaches widgets only through
# kit/ui/plaintext.h; and that kit's includes run downward only. Fails on
# any file that is not formatted and on any finding; changes nothing.
#
#   tools/lint.sh [-h] [BUILD]     BUILD: a configured build folder (build/)
#
# Formatting the tree: clang-format -i on the files this lists.
set -euo pipefail
. "$(dirname "$0")/prelude.sh"
cd "$root"

case ${1:-} in
  -h|--help) usage; exit 0 ;;
  -*) bad_usage "unknown argument '$1'" ;;
esac
build=${1:-build}
[ -f "$build/compile_commands.json" ] || die "no $build/compile_commands.json: configure $build with cmake first"

status=0
mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.h' 'kit/*.cpp' 'kit/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')
unformatted=()
for f in "${sources[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "$script: not formatted as .clang-format says (clang-format -i FILE):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  status=1
fi

# Text reaches a widget only through kit/ui/plaintext's setters, which take it
# made plain (kit::TPlainText): no other file of src/ or kit/ hands a widget
# text itself, nor makes a label, box or button with text (the clipboard is
# no widget: it gets a name or code as it is).
setters='set(Text|ToolTip|WindowTitle|WindowIconText|AccessibleName|AccessibleDescription|PlaceholderText'
setters+='|DetailedText|InformativeText|WhatsThis|StatusTip|Html|PlainText|Markdown|LabelText)\s*\('
makers='\bQ(Label|MessageBox|PushButton|CheckBox|RadioButton|GroupBox)\b[^;(]*\([^;)]*[",]'
statics='\b(QToolTip|QWhatsThis)::|\bQMessageBox::(critical|warning|information|question|about)\b'
mapfile -t widgets < <(git ls-files 'src/*.cpp' 'src/*.h' 'kit/*.cpp' 'kit/*.h' | grep -v '^kit/ui/plaintext\.cpp$')
if direct=$(grep -nE "\b$setters|$makers|$statics" "${widgets[@]}" | grep -v 'clipboard()->setText('); then
  echo "$script: text handed to a widget other than through kit/ui/plaintext.h:" >&2
  printf '  %s\n' "$direct" >&2
  status=1
fi

# Includes run downward only: a file of kit/<folder> includes from another
# folder only what kit_<folder> links (kit/<folder>/CMakeLists.txt, and on
# down), and no two files include each other.
declare -A links
for list in kit/*/CMakeLists.txt; do
  folder=${list#kit/}
  folder=${folder%/CMakeLists.txt}
  links[$folder]=$(sed -n "s/^target_link_libraries(kit_$folder PUBLIC//p" "$list" | grep -o 'kit_[a-z]*' | sed 's/^kit_//' | tr '\n' ' ' || true)
done
below() { # the folders under $1, itself included
  local seen=" $1 " todo=$1 f
  while [ -n "$todo" ]; do
    set -- $todo
    todo=${*:2}
    for f in ${links[$1]:-}; do
      [[ $seen == *" $f "* ]] || { seen+="$f "; todo+=" $f"; }
    done
  done
  echo "$seen"
}
declare -A includes
for f in $(git ls-files 'kit/*/*.cpp' 'kit/*/*.h'); do
  folder=${f#kit/}
  folder=${folder%%/*}
  allowed=$(below "$folder")
  for inc in $(sed -n 's/^#include "\(kit\/[^"]*\)"/\1/p' "$f"); do
    to=${inc#kit/}
    to=${to%%/*}
    if [[ $allowed != *" $to "* ]]; then
      echo "$script: $f includes $inc, which kit_$folder does not link" >&2
      status=1
    fi
    includes[${f%.*} ${inc%.*}]=1
  done
done
for pair in "${!includes[@]}"; do
  set -- $pair
  if [ "$1" != "$2" ] && [ -n "${includes[$2 $1]:-}" ] && [[ $1 < $2 ]]; then
    echo "$script: $1 and $2 include each other" >&2
    status=1
  fi
done

# Files whose owners are still bringing them to the habits' checks: their
# findings of readability-* do not fail (nor, for a file of tests/ or bench/,
# which clang-tidy did not read before, any finding). Empty it as they land.
pending=()

# Each translation unit of src/, kit/, tests/ and bench/ once; the headers
# with them.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
tidy=0
run-clang-tidy -p "$build" -j "$jobs" -quiet "$root/(src|kit/[^/]+|tests(/[^/]+)*|bench)/[^/]*\.cpp\$" >"$log" 2>&1 || tidy=1
mapfile -t findings < <(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u)
kept=()
waiting=()
for finding in "${findings[@]}"; do
  file=${finding%%:*}
  file=${file#"$root"/}
  if [[ " ${pending[*]} " == *" $file "* ]] && [[ $finding == *'[readability-'* || $file == tests/* || $file == bench/* ]]; then
    waiting+=("${finding#"$root"/}")
    continue
  fi
  kept+=("$finding")
done
if [ ${#waiting[@]} -gt 0 ]; then
  echo "$script: ${#waiting[@]} findings in files still pending (not failing):" >&2
  printf '  %s\n' "${waiting[@]}" >&2
fi
if [ ${#kept[@]} -gt 0 ]; then
  printf '%s\n' "${kept[@]}" >&2
  echo "$script: clang-tidy found the above" >&2
  status=1
elif [ $tidy != 0 ] && [ ${#findings[@]} = 0 ]; then
  cat "$log" >&2
  echo "$script: clang-tidy failed" >&2
  status=1
fi
exit $status
