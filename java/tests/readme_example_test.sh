#!/usr/bin/env bash
# Installs the build into a fresh prefix, compiles the README's Java example against the
# installed kovran.jar and runs it on the demo model under -Xcheck:jni, with no library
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

# The example is the README's only Java block, taken as it stands.
mkdir "$work/app"
awk '/^```java$/ {on = 1; next} /^```$/ {on = 0} on' "$readme" > "$work/app/example.java"
class=$(sed -n 's/^public class \([A-Za-z0-9_]*\).*/\1/p' "$work/app/example.java")
[[ -n $class ]] || { echo "no Java example in $readme"; exit 1; }
mv "$work/app/example.java" "$work/app/$class.java"
"$javac" --release 8 -Xlint:all -Xlint:-options -Werror -cp "$prefix/share/java/kovran.jar" -d "$work/app" "$work/app/$class.java"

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
