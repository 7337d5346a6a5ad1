#!/usr/bin/env bash
# Checks the rooms of a service's source tree (default edgecast/src):
#   - every folder holds one namespace, named after the folder (edgecast/src/http/request
#     holds edgecast::http::request; the top folder holds edgecast); a block that only
#     declares classes of another namespace ahead ("class SegmentCache;") is allowed;
#   - no cycle between folders through `#include "<root>/..."` lines (two folders that
#     include each other, or a longer loop).
# Prints each folder with its namespace, its file count and the folders it includes, then
# "ROOMS: PASS" or the faults and "ROOMS: FAIL" (exit 1).
#
#   scripts/check-include-cycles.sh               # edgecast/src of this tree
#   scripts/check-include-cycles.sh /path/to/tree edgecast/src
#   scripts/check-include-cycles.sh --self-test   # the check against small trees made up
set -uo pipefail

if [ "${1:-}" = "--self-test" ]; then
  # Each case: name, expected verdict, then files as path:content ("\n" for line ends).
  self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
  failures=0
  check_case() {
    local name=$1 expect=$2; shift 2
    local dir; dir=$(mktemp -d)
    for spec in "$@"; do
      mkdir -p "$dir/$(dirname "${spec%%:*}")"
      printf '%b\n' "${spec#*:}" > "$dir/${spec%%:*}"
    done
    local got=PASS
    "$self" "$dir" svc/src > "$dir/out" 2>&1 || got=FAIL
    if [ "$got" = "$expect" ]; then
      echo "ok: $name ($got)"
    else
      echo "WRONG: $name: $got, expected $expect"; sed 's/^/  /' "$dir/out"
      failures=$((failures + 1))
    fi
    rm -rf "$dir"
  }
  check_case "folders below each other" PASS \
    'svc/src/a/x.h:#include "svc/src/b/y.h"\nnamespace svc::a {\nint x();\n}  // namespace svc::a' \
    'svc/src/b/y.h:namespace svc::b {\nint y();\n}  // namespace svc::b' \
    'svc/src/c/d/z.h:namespace svc::c::d {\nnamespace {\nint z;\n}  // namespace\n}  // namespace svc::c::d'
  check_case "a forward declaration of another folder's class" PASS \
    'svc/src/a/x.h:namespace svc::b {\nclass Y;\n}\nnamespace boost::asio {\nclass thread_pool;\n}\nnamespace svc::a {\nint x();\n}  // namespace svc::a'
  check_case "a namespace not named after its folder" FAIL \
    'svc/src/hls/x.h:namespace svc::manifest {\nint x();\n}  // namespace svc::manifest'
  check_case "a nested namespace inside a folder's one" FAIL \
    'svc/src/a/x.h:namespace svc::a {\nnamespace inner {\nint x();\n}  // namespace inner\n}  // namespace svc::a'
  check_case "two folders that include each other" FAIL \
    'svc/src/a/x.h:#include "svc/src/b/y.h"\nnamespace svc::a {\nint x();\n}  // namespace svc::a' \
    'svc/src/b/y.cpp:#include "svc/src/a/x.h"\nnamespace svc::b {\nint y() { return 0; }\n}  // namespace svc::b'
  check_case "a loop through three folders" FAIL \
    'svc/src/a/x.h:#include "svc/src/b/y.h"' 'svc/src/b/y.h:#include "svc/src/c/z.h"' \
    'svc/src/c/z.h:#include "svc/src/a/x.h"'
  [ "$failures" -eq 0 ] && echo "SELF TEST: PASS" || echo "SELF TEST: FAIL"
  exit $((failures != 0))
fi

tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
root=${2:-edgecast/src}
top=${root%%/*}  # the outer namespace: the service's name
cd "$tree" || exit 2
[ -d "$root" ] || { echo "no folder $root in $tree"; exit 2; }

faults=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

namespace_of() {  # folder -> expected namespace
  local rel=${1#"$root"}
  rel=${rel#/}
  if [ -z "$rel" ]; then echo "$top"; else echo "$top::${rel//\//::}"; fi
}

while IFS= read -r dir; do
  expected=$(namespace_of "$dir")
  files=$(find "$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
  [ -n "$files" ] || { printf '%-28s (no sources)\n' "${dir#"$root"/}/"; continue; }
  count=$(echo "$files" | wc -l)
  for f in $files; do
    # Namespaces of the service opened in the file; a block holding nothing but forward
    # declarations of classes and structs does not count.
    opened=$(awk '
      function full(   i, n) { n = ""; for (i = 1; i <= top; i++) if (names[i] != "") n = n (n == "" ? "" : "::") names[i]; return n }
      {
        line = $0
        gsub(/\\./, "", line); gsub(/"[^"]*"/, "", line); sub(/\/\/.*/, "", line); gsub(/\x27[^\x27]*\x27/, "", line)
        if (line ~ /^namespace [A-Za-z0-9_:]* ?\{/) {
          name = $2; if (name == "{") name = ""
          names[++top] = name; at[top] = depth; body[top] = 0
        } else if (top > 0 && line !~ /^ *((class|struct) [A-Za-z0-9_]+;)? *$/ && line !~ /^namespace [A-Za-z0-9_]+ = / && line !~ /^}/) {
          body[top] = 1
        }
        depth += gsub(/\{/, "{", line) - gsub(/\}/, "}", line)
        while (top > 0 && depth <= at[top]) { if (body[top]) print full(); top-- }
      }
' "$f" | sort -u)
    for ns in $opened; do
      if [ "$ns" != "$expected" ]; then
        echo "FAULT: $f opens namespace $ns in folder ${dir} (expected $expected)"
        faults=$((faults + 1))
      fi
    done
  done
  targets=$(grep -ho "#include \"$root/[^\"]*\"" $files | sed -E "s|#include \"||; s|/[^/]*\"$||" | sort -u |
            grep -vx "$dir" || true)
  for t in $targets; do echo "$dir $t" >> "$edges"; done
  printf '%-28s %-30s %3d files  includes: %s\n' "${dir#"$root"}/" "$expected" "$count" \
    "$(echo $targets | sed "s|$root/||g; s|$root\b|/|g")"
done < <(find "$root" -type d | sort)

# Two folders that include each other.
while read -r a b; do
  if grep -qx "$b $a" "$edges" && [[ "$a" < "$b" ]]; then
    echo "FAULT: $a and $b include each other"
    faults=$((faults + 1))
  fi
done < "$edges"
# Longer loops: tsort names the folders of a loop on standard error.
if ! loops=$(tsort "$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
  if [ -n "$loops" ]; then
    echo "FAULT: include loop between folders:"
    echo "$loops" | sed 's/^/  /'
    faults=$((faults + 1))
  fi
fi

if [ "$faults" -eq 0 ]; then
  echo "ROOMS: PASS"
else
  echo "ROOMS: FAIL ($faults faults)"
  exit 1
fi
