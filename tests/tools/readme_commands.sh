#!/usr/bin/env bash
# Runs the commands of README.md and of every page in docs/ as they are written, on a fresh
# install, so that the documents cannot drift from the code.
#
# Usage: readme_commands.sh BUILD_DIR SOURCE_DIR JAVA
#   JAVA is 1 when the build has the Java binding: javac and java are then the ones the
#   build found. With 0, blocks that call javac or java are skipped.
#
# How a document marks its blocks (fenced blocks that start in the first column):
#   ```sh        a shell script a desktop can run; it must succeed.
#   ```console   lines "$ command" are run; the lines after each are its output (standard
#                output and error together), matched line by line: "..." within a line
#                matches any text, and a line that is "..." alone matches any lines. A
#                command with output shown may fail (the output is the check); one without
#                must succeed.
#   ```sh android, ```console android, or <!-- not run: why --> on the line before the
#                fence: shown, never run (a device, the NDK, or the build itself).
#   Program text is saved as a file, in the folder the commands are in at that point:
#   a ```c block as NAME.c, NAME from its "/* usage: NAME ..." comment; a ```java block
#   as CLASS.java, its public class; any block after <!-- file: NAME -->.
# Every document runs in one shell session of its own, top to bottom, as a reader's
# terminal would (cd and export carry on), starting in a copy of the clone's root whose
# build/host is BUILD_DIR, with HOME an empty folder. README.md runs first, then the pages
# of docs/ in name order.
# Placeholders: PREFIX is a fresh install prefix and MODEL the demo model, both set by
# this script; a line that sets either (PREFIX=..., export MODEL=...) is the reader's own
# choice and is skipped.
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) java=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The clone's root: links to the sources, with the tested build as build/host.
root=$work/clone
mkdir -p "$root/build" "$work/home"
for entry in "$source"/* "$source"/.[!.]*; do
  name=$(basename "$entry")
  [[ -e $entry && $name != build && $name != .git ]] && ln -s "$entry" "$root/$name"
done
ln -s "$build" "$root/build/host"

unset LD_LIBRARY_PATH CMAKE_PREFIX_PATH vendor_KOVRAN_LOG_LEVEL
export HOME=$work/home PREFIX=$work/prefix MODEL=$root/models/demo-qwen.json
export KOVRAN_README_WORK=$work
if [[ $java == 1 ]]; then
  for tool in Java_JAVA_EXECUTABLE Java_JAVAC_EXECUTABLE; do
    path=$(sed -n "s/^$tool:[A-Z]*=//p" "$build/CMakeCache.txt")
    [[ -x $path ]] || { echo "readme: the build names no $tool"; exit 1; }
    PATH="$(dirname "$path"):$PATH"
  done
  export PATH
fi

# Turns one document into a script: file blocks become saves, command blocks run.
read -r -d '' generator <<'AWK' || true
function q(s) { gsub(/\047/, "\047\\\047\047", s); return "\047" s "\047" }
function placeholder(line) {
  return line ~ /^[ \t]*(export[ \t]+)?(PREFIX|MODEL)=[^ \t;&|]*[ \t]*(#.*)?$/ ? ": " q("placeholder kept: " line) : line
}
function heredoc(command, at, extra,   i) {
  printf "%s %s%s <<\047__KOVRAN_EOF__\047\n", command, q(doc ":" at), extra
}
function flush_block(   i, name, skip, cmd, n, out, lang, words, at) {
  lang = info; sub(/[ \t].*/, "", lang)
  name = file_comment
  if (name == "" && lang == "c")
    for (i = 1; i <= count; i++)
      if (match(lines[i], /\/\* usage: [A-Za-z0-9_.-]+/)) { name = substr(lines[i], RSTART + 10, RLENGTH - 10) ".c"; break }
  if (name == "" && lang == "java")
    for (i = 1; i <= count; i++)
      if (match(lines[i], /^public (final )?class [A-Za-z0-9_]+/)) { n = split(substr(lines[i], RSTART, RLENGTH), words, " "); name = words[n] ".java"; break }
  if (name != "") {
    heredoc("__kovran_save", start, " " q(name))
    for (i = 1; i <= count; i++) print lines[i]
    print "__KOVRAN_EOF__"
  }
  if (lang != "sh" && lang != "console") return
  if (info ~ /[ \t]android([ \t]|$)/) skip = "android"
  else if (not_run != "") skip = not_run
  else if (java != 1)
    for (i = 1; i <= count; i++) if (lines[i] ~ /(^|[ \t;&|(])(\$ )?javac?[ \t]/) skip = "the build has no Java binding"
  if (skip != "") { printf "__kovran_skip %s %s\n", q(doc ":" start), q(skip); return }
  if (lang == "sh") {
    printf "__kovran_block %s\n", q(doc ":" start)
    for (i = 1; i <= count; i++) print placeholder(lines[i])
    return
  }
  # console: each command with the output shown after it.
  for (i = 1; i <= count; ) {
    at = start + i
    if (lines[i] !~ /^\$ /) { printf "echo %s >&2; exit 1\n", q(doc ":" at ": output with no command before it"); return }
    cmd = placeholder(substr(lines[i], 3))
    while (cmd ~ /\\$/ && i < count) { i++; cmd = cmd "\n" lines[i] }
    i++
    out = ""; n = 0
    while (i <= count && lines[i] !~ /^\$ /) { out = out lines[i] "\n"; n++; i++ }
    printf "__kovran_block %s\n__kovran_status=0\n{ %s\n} >\"$KOVRAN_README_WORK/out\" 2>&1 || __kovran_status=$?\n", q(doc ":" at), cmd
    heredoc("__kovran_expect", at, " \"$__kovran_status\" " n)
    printf "%s__KOVRAN_EOF__\n", out
  }
}
in_block && /^```[ \t]*$/ { in_block = 0; flush_block(); file_comment = ""; not_run = ""; previous = $0; next }
in_block { lines[++count] = $0; next }
/^```/ {
  in_block = 1; count = 0; start = NR; info = substr($0, 4)
  if (previous ~ /^<!-- not run: .* -->$/) { not_run = previous; sub(/^<!-- not run: /, "", not_run); sub(/ -->$/, "", not_run) }
  if (previous ~ /^<!-- file: [^ ]+ -->$/) { file_comment = previous; sub(/^<!-- file: /, "", file_comment); sub(/ -->$/, "", file_comment) }
  next
}
NF { previous = $0 }
END { if (in_block) printf "echo %s >&2; exit 1\n", q(doc ":" start ": the block never ends") }
AWK
generate() {
  awk -v doc="$1" -v java="$java" "$generator" "$source/$1"
}

prelude() {
  cat <<'EOF'
set -eEuo pipefail
__kovran_at=
trap 'echo "readme: the commands at $__kovran_at failed (status $?)" >&2' ERR
__kovran_block() { __kovran_at=$1; echo "--- $1"; }
__kovran_skip() { echo "--- $1: not run ($2)"; }
# Saves a block as a file where the reader would; never over an existing file, and
# never outside the test's own folders.
__kovran_save() {
  __kovran_at=$1
  local target
  target=$(realpath -m -- "$2")
  if [[ $target != "$KOVRAN_README_WORK"/* || -e $target ]]; then
    echo "readme: $1 would write $target" >&2
    return 1
  fi
  mkdir -p "$(dirname "$target")"
  cat > "$target"
  echo "--- $1: saved $2"
}
# Matches the command's output against the lines the document shows.
__kovran_expect() {
  local at=$1 status=$2 shown=$3 line i=0 j=0
  local -a want got
  mapfile -t want
  mapfile -t got < "$KOVRAN_README_WORK/out"
  printf '%s\n' "${got[@]}"
  if ((shown == 0)); then
    ((status == 0)) && return 0
    echo "readme: $at failed with status $status" >&2
    return 1
  fi
  # A shown line is a pattern: "..." matches any text; glob characters match themselves.
  # Trailing blanks, which editors strip from a document, do not count.
  __kovran_matches() {
    local pattern=$1 text=$2 literal piece out="" rest
    text=${text%"${text##*[![:space:]]}"}
    rest=${pattern%"${pattern##*[![:space:]]}"}
    while [[ $rest == *...* ]]; do
      piece=${rest%%...*}
      printf -v literal '%q' "$piece"
      out+="$literal*"
      rest=${rest#*...}
    done
    printf -v literal '%q' "$rest"
    out+=$literal
    eval "[[ \$text == $out ]]"
  }
  while ((i < ${#want[@]})); do
    line=${want[i]}
    if [[ $line == ... ]]; then
      ((i + 1 < ${#want[@]})) || return 0
      while ((j < ${#got[@]})) && ! __kovran_matches "${want[i + 1]}" "${got[j]}"; do ((j += 1)); done
      ((i += 1))
      continue
    fi
    if ((j >= ${#got[@]})) || ! __kovran_matches "$line" "${got[j]}"; then
      echo "readme: $at printed something else than the document shows: line $((i + 1)), \"$line\"" >&2
      return 1
    fi
    ((i += 1, j += 1))
  done
  ((j == ${#got[@]})) && return 0
  echo "readme: $at printed more lines than the document shows" >&2
  return 1
}
EOF
}

docs=(README.md)
for page in "$source"/docs/*.md; do [[ -e $page ]] && docs+=("docs/$(basename "$page")"); done
for doc in "${docs[@]}"; do
  echo "=== $doc"
  { prelude; generate "$doc"; } > "$work/run.sh"
  (cd "$root" && bash "$work/run.sh")
done
echo "every command of ${docs[*]} ran as written"
