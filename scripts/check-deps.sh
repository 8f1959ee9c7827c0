#!/bin/sh
# Checks that the shared code's dependencies run one way, from the object
# files of a build and the sources' includes.
#
# A source file A depends on a source file B when A's object file uses a
# symbol that B's object file defines (functions, variables, vtables; inline
# functions and templates, which every user defines weakly, do not count).
# From that graph it reports:
#   - every cycle: files that call back, directly or around a loop, into a
#     file that calls them;
#   - every use against the layer order of cmake/layers.txt.
# Each reported edge names the symbols that make it. A use of a type alone
# (its fields, a pointer to it) leaves no symbol, so the includes of every
# file under src/ are checked against the folder order as well.
#
# Usage: scripts/check-deps.sh BUILD_DIR        (exit 1 when anything is found)
#        scripts/check-deps.sh --graph BUILD_DIR  (prints every edge, checks nothing)
set -eu

graph=0
if [ "${1:-}" = "--graph" ]; then graph=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--graph] BUILD_DIR" >&2; exit 2; }
build=$1
[ -d "$build/src" ] || { echo "$0: no build at $build" >&2; exit 2; }

# The layers and what each may use, from cmake/layers.txt (the one place
# the order is written), as "LAYER: USED ..." lines for the object files;
# the name of a layer is its module of shared code (cirrad_module() in the
# CMakeLists of src/), or "programs" for the mains.
order=$(cd "$(dirname "$0")/.." && pwd)/cmake/layers.txt
[ -r "$order" ] || { echo "$0: no layer order at $order" >&2; exit 2; }
layers=$(sed -n 's/^\([a-z_]*\) [a-z_]*:/\1:/p' "$order")

# The same order by folder, for includes: a file may include the headers of
# its own folder and of the folders of the layers its folder's layers use
# ("FOLDER: FOLDER ..." lines; the mains are in folder "programs").
folders=$(awk '
/^[a-z_]+ [a-z_]+:/ {
  name = $1; dir = $2; sub(/:$/, "", dir)
  if (name == "programs") dir = "programs"
  folder[name] = dir
  line = dir ":"
  for (i = 3; i <= NF; i++) line = line " " ($i == "*" ? "*" : folder[$i])
  print line
}' "$order")

# Edges still allowed, one "FROM TO" pair of source files per line, each with
# the reason it is left. Empty when every dependency runs one way.
allowed='
'

# Reads an order table above into known[LAYER] and may[LAYER, USED].
read_order='
function read_order(text,   lines, uses, n, m, i, j, name, rest) {
  n = split(text, lines, "\n")
  for (i = 1; i <= n; i++) {
    if (lines[i] !~ /:/) continue
    name = lines[i]; sub(/:.*/, "", name)
    rest = lines[i]; sub(/^[^:]*:/, "", rest)
    known[name] = 1
    m = split(rest, uses, " ")
    for (j = 1; j <= m; j++) may[name, uses[j]] = 1
  }
}'

src=$(cd "$(dirname "$0")/../src" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

objs=$(find "$build/src" -name '*.o' | LC_ALL=C sort)
[ -n "$objs" ] || { echo "$0: no object files under $build/src (build first)" >&2; exit 2; }

# shellcheck disable=SC2086
nm -A $objs | LC_ALL=C awk -v build="$build/" -v layers="$layers" \
    -v allowed="$allowed" -v graph="$graph" "$read_order"'
function source_of(obj,   rel, dir, file, mod) {
  # BUILD/src/DIR/CMakeFiles/TARGET.dir/FILE.cc.o -> src/DIR/FILE.cc
  rel = substr(obj, length(build) + 1)
  sub(/\.o$/, "", rel)
  file = rel; sub(/^.*\//, "", file)
  dir = rel; sub(/\/CMakeFiles\/.*$/, "", dir)
  mod = rel; sub(/^.*\/CMakeFiles\//, "", mod); sub(/\.dir\/.*$/, "", mod)
  if (sub(/_obj$/, "", mod) == 0) mod = "programs"
  src = dir "/" file
  layer[src] = mod
  return src
}
BEGIN {
  read_order(layers)
  n = split(allowed, lines, "\n")
  for (i = 1; i <= n; i++) {
    if (lines[i] ~ /^[ \t]*(#|$)/) continue
    split(lines[i], pair, " ")
    ok_edge[pair[1], pair[2]] = 1
  }
}
{
  # "OBJ:ADDRESS TYPE NAME" or, for a symbol used but not defined,
  # "OBJ:        U NAME".
  colon = index($0, ":")
  obj = substr($0, 1, colon - 1)
  if (!(obj in src_of)) { src_of[obj] = source_of(obj); files[++nfiles] = src_of[obj] }
  f = src_of[obj]
  type = $(NF - 1); sym = $NF
  if (type == "U") { nuse++; use_file[nuse] = f; use_sym[nuse] = sym }
  else if (type ~ /^[TDBRGS]$/) definer[sym] = f
}
END {
  for (i = 1; i <= nuse; i++) {
    s = use_sym[i]
    if (!(s in definer)) continue
    a = use_file[i]; b = definer[s]
    if (a == b) continue
    if (!((a, b) in edge)) { edge[a, b] = 0; syms[a, b] = "" }
    if ((a, b, s) in counted) continue
    counted[a, b, s] = 1
    if (++edge[a, b] <= 6) syms[a, b] = syms[a, b] "\n      " s
  }
  for (p in edge) if (edge[p] > 6) syms[p] = syms[p] "\n      and " (edge[p] - 6) " more"
  if (graph) {
    for (i = 1; i <= nfiles; i++) for (j = 1; j <= nfiles; j++)
      if ((files[i], files[j]) in edge)
        print files[i] " -> " files[j] syms[files[i], files[j]]
    exit 0
  }
  # Reachability (the graph is a few dozen files).
  for (k = 1; k <= nfiles; k++) {
    K = files[k]
    for (i = 1; i <= nfiles; i++) {
      I = files[i]
      if (!((I, K) in edge) && !((I, K) in reach)) continue
      for (j = 1; j <= nfiles; j++) {
        J = files[j]
        if ((K, J) in edge || (K, J) in reach) reach[I, J] = 1
      }
    }
  }
  bad = 0
  for (i = 1; i <= nfiles; i++) for (j = 1; j <= nfiles; j++) {
    a = files[i]; b = files[j]
    if (!((a, b) in edge)) continue
    why = ""
    if ((b, a) in reach) why = "cycle (" b " leads back to " a ")"
    la = layer[a]; lb = layer[b]
    if (!(la in known)) why = why (why ? "; " : "") "layer " la " is not in the list"
    else if (la != lb && !((la, "*") in may) && !((la, lb) in may))
      why = why (why ? "; " : "") "against the layer order: " la " may not use " lb
    if (why == "") continue
    if ((a, b) in ok_edge) { seen_ok[a, b] = 1; continue }
    bad++
    print a " -> " b ": " why syms[a, b]
  }
  for (p in ok_edge) if (!(p in seen_ok)) {
    split(p, pair, SUBSEP)
    print "note: allowed edge " pair[1] " -> " pair[2] " is gone; remove it from the list"
  }
  if (bad) { print bad " dependenc" (bad == 1 ? "y" : "ies") " against the one-way order"; exit 1 }
  print "dependencies run one way (" nfiles " object files)"
}' >"$out" || status=1
c++filt <"$out"
[ "$graph" = 0 ] || exit 0

# Includes against the folder order. Lines: "FOLDER/HEADER" for every header,
# then "FILE:#include "HEADER"" for every include of ours.
cd "$src"
{
  find . -name '*.h' | sed 's|^\./||'
  find . -name '*.h' -o -name '*.cc' | LC_ALL=C sort | sed 's|^\./||' |
    xargs grep -H '^#include "'
} | LC_ALL=C awk -v folders="$folders" "$read_order"'
function folder_of(path) { return path ~ /\// ? substr(path, 1, index(path, "/") - 1) : "programs" }
BEGIN {
  read_order(folders)
}
!/:/ { h = $0; sub(/^.*\//, "", h); home[h] = folder_of($0); next }
{
  file = substr($0, 1, index($0, ":") - 1)
  h = $0; sub(/^[^"]*"/, "", h); sub(/".*$/, "", h)
  if (!(h in home)) next
  a = folder_of(file); b = home[h]
  if (a == b || (a, "*") in may || (a, b) in may) next
  if (!(a in known)) why = "folder " a " is not in the list"
  else why = "against the folder order: " a " may not use " b
  print "src/" file " includes " b "/" h ": " why
  bad++
}
END {
  if (bad) { print bad " include" (bad == 1 ? "" : "s") " against the folder order"; exit 1 }
  print "includes follow the folder order"
}' || status=1
exit "${status:-0}"
