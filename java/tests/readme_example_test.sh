#!/usr/bin/env bash
# Installs the build into a fresh prefix, compiles every Java example of the README against the
# installed kovran.jar and runs the first on the demo model under -Xcheck:jni, with no library
# path set: the prefix alone must hold everything the JVM loads.
# Usage: readme_example_test.sh BUILD_DIR README MODEL JAVAC JAVA
set -euo pipefail
build=$1 readme=$2 model=$3 javac=$4 java=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in share/java/kovran.jar share/java/kovran-rules.pro lib/libkovran_jni.so lib/libkovran.so lib/libzelu.so; do
  [[ -e $prefix/$f ]] || { echo "not installed: $f"; exit 1; }
done
# R8 finds the rules inside the jar; they must be the installed ones.
jar=$(dirname "$(readlink -f "$javac")")/jar
(cd "$work" && "$jar" xf "$prefix/share/java/kovran.jar" META-INF/proguard/kovran-rules.pro)
cmp "$work/META-INF/proguard/kovran-rules.pro" "$prefix/share/java/kovran-rules.pro"

# Every Java block of the README, taken as it stands, is a class of its own and must compile;
# the first one is run.
mkdir "$work/app"
awk -v dir="$work/app" '/^```java$/ {on = 1; n++; next} /^```$/ {on = 0} on {print > (dir "/block" n ".java")}' "$readme"
classes=()
for block in $(ls "$work/app"/block*.java 2>/dev/null | sort -V); do
  name=$(sed -n 's/^public class \([A-Za-z0-9_]*\).*/\1/p' "$block")
  [[ -n $name ]] || { echo "a Java block of $readme has no public class"; exit 1; }
  mv "$block" "$work/app/$name.java"
  classes+=("$name")
done
[[ ${#classes[@]} -gt 0 ]] || { echo "no Java example in $readme"; exit 1; }
class=${classes[0]}
sources=()
for name in "${classes[@]}"; do sources+=("$work/app/$name.java"); done
"$javac" --release 8 -Xlint:all -Xlint:-options -Werror -cp "$prefix/share/java/kovran.jar" -d "$work/app" "${sources[@]}"

"$java" -Xcheck:jni -Djava.library.path="$prefix/lib" -cp "$prefix/share/java/kovran.jar:$work/app" "$class" "$model" \
  >"$work/out" 2>"$work/err"
cat "$work/err" >&2
if grep -qE 'WARNING|FATAL|Exception' "$work/err"; then
  echo "the JVM reported a fault"
  exit 1
fi
mapfile -t lines < <(grep -v '^kovran_version: ' "$work/out")
echo "example: ${lines[*]}"
[[ ${#lines[@]} -eq 2 ]] || { echo "expected the reply and its summary"; exit 1; }
[[ ${lines[0]} =~ ^[A-Z].*[.?!]$ ]] || { echo "the example gave no reply"; exit 1; }
[[ ${lines[1]} =~ ^\[TOKEN,\ [0-9]+\ tokens\]$ ]] || { echo "the reply did not end at an end token"; exit 1; }
