#!/usr/bin/env bash
# java/run.sh main|test [BUILD_DIR]: compiles the Java classes and runs the main
# job, or the Java tests, against BUILD_DIR/libvorna.so.
set -euo pipefail
mode=${1:?usage: java/run.sh main|test [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${2:-$here/../build}" && pwd)
out="$build/java-classes"
rm -rf "$out" && mkdir -p "$out"
mapfile -t srcs < <(find "$here/src" -name '*.java')
javac -d "$out" "${srcs[@]}"
case "$mode" in
  main) java -Djava.library.path="$build" -cp "$out" tarvane.demo.Main ;;
  test)
    if [ -d "$here/test" ]; then
      mapfile -t tests < <(find "$here/test" -name '*.java')
      javac -d "$out" -cp "$out" "${tests[@]}"
      for t in "${tests[@]}"; do
        cls=$(realpath --relative-to="$here/test" "$t"); cls=${cls%.java}; cls=${cls//\//.}
        java -Djava.library.path="$build" -cp "$out" "$cls"
      done
    else
      java -Djava.library.path="$build" -cp "$out" tarvane.demo.Main >/dev/null
      echo "java: libvorna.so loads and unloads in a JVM"
    fi
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
