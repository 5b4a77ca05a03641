#!/usr/bin/env bash
# java/run.sh main|test [BUILD_DIR]: compiles the Java classes and runs the main
# job, or the Java tests, against BUILD_DIR/libvorna.so.
#
# The tests run under JUnit 5 in a JVM with -Xcheck:jni; a JNI warning from it
# (or from a child JVM a test starts) fails the run. Names are UTF-8: the JVMs
# run in the C.UTF-8 locale so that Java's own file calls agree with the
# library's.
set -euo pipefail
mode=${1:?usage: java/run.sh main|test [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${2:-$here/../build}" && pwd)
out="$build/java-classes"
rm -rf "$out" && mkdir -p "$out"
mapfile -t srcs < <(find "$here/src" -name '*.java')
javac -d "$out" "${srcs[@]}"
export LC_ALL=C.UTF-8
softhsm_dir() {
  for d in /usr/lib/softhsm /usr/lib/x86_64-linux-gnu/softhsm /usr/local/lib/softhsm; do
    [ -f "$d/libsofthsm2.so" ] && { echo "$d"; return; }
  done
}
case "$mode" in
  main)
    # The job's files and its SoftHSM2 token live in vorna-demo/ under the
    # working folder; the token is made by the job when absent.
    demo="$PWD/vorna-demo"
    mkdir -p "$demo"
    export SOFTHSM2_CONF="$demo/softhsm2.conf"
    mod=$(softhsm_dir || true)
    [ -n "$mod" ] && export LD_LIBRARY_PATH="$mod${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    java -Djava.library.path="$build" -cp "$out" tarvane.demo.Main "$demo"
    ;;
  test)
    junit=/usr/share/java/junit-platform-console-standalone.jar
    [ -f "$junit" ] || { echo "java: JUnit 5 missing (Debian package junit5)" >&2; exit 1; }
    mapfile -t tests < <(find "$here/test" -name '*.java')
    javac -d "$out" -cp "$out:$junit" "${tests[@]}"
    log="$build/java-test.log"
    set +e
    java -Xcheck:jni -Djava.library.path="$build" -Dvorna.classes="$out" -jar "$junit" \
      --disable-banner --details=tree --fail-if-no-tests -cp "$out" --scan-classpath "$out" >"$log" 2>&1
    rc=$?
    set -e
    cat "$log"
    if grep -q "WARNING" "$log"; then
      echo "java: JNI warnings in the test run:" >&2
      grep "WARNING" "$log" >&2
      exit 1
    fi
    exit $rc
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
