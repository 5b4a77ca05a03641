#!/usr/bin/env bash
# java/run.sh main|test|bench [BUILD_DIR]: compiles the Java classes and runs the
# main job, the Java tests or the Java benchmarks against BUILD_DIR/libvorna.so.
# Bouncy Castle (Debian's jars) is on the class path of all three; the GOST test
# token (BUILD_DIR/vtoken/libvtoken.so, module name "vtoken") and SoftHSM2 are on
# the library path.
#
# The tests run under JUnit 5 in a JVM with -Xcheck:jni; a JNI warning from it
# (or from a child JVM a test starts) fails the run. Names are UTF-8: the JVMs
# run in the C.UTF-8 locale so that Java's own file calls agree with the
# library's.
set -euo pipefail
mode=${1:?usage: java/run.sh main|test|bench [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${2:-$here/../build}" && pwd)
out="$build/java-classes"
rm -rf "$out" && mkdir -p "$out"
bc=""
for j in bcprov bcpkix bcutil; do
  [ -f "/usr/share/java/$j.jar" ] || { echo "java: /usr/share/java/$j.jar missing (Bouncy Castle)" >&2; exit 1; }
  bc="$bc:/usr/share/java/$j.jar"
done
bc=${bc#:}
mapfile -t srcs < <(find "$here/src" -name '*.java')
javac -d "$out" -cp "$bc" "${srcs[@]}"
export LC_ALL=C.UTF-8
[ -d "$build/vtoken" ] && export LD_LIBRARY_PATH="$build/vtoken${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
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
    java -Djava.library.path="$build" -Dvorna.pse.maker="$build/vorna_demo_pse" -cp "$out:$bc" \
      tarvane.demo.Main "$demo"
    ;;
  test)
    junit=/usr/share/java/junit-platform-console-standalone.jar
    [ -f "$junit" ] || { echo "java: JUnit 5 missing (Debian package junit5)" >&2; exit 1; }
    mapfile -t tests < <(find "$here/test" -name '*.java')
    # The wrapper tests' children drive the test token's knobs through the
    # foreign-function module (jdk.incubator.foreign in JDK 17).
    javac -d "$out" -cp "$out:$junit:$bc" --add-modules jdk.incubator.foreign "${tests[@]}" 2>&1 \
      | { grep -v -e "incubating module" -e "^1 warning$" || true; }
    log="$build/java-test.log"
    set +e
    mod=$(softhsm_dir || true)
    [ -n "$mod" ] && export LD_LIBRARY_PATH="$mod${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    java -Xcheck:jni -Djava.library.path="$build" -Dvorna.classes="$out:$bc" -jar "$junit" \
      --disable-banner --details=tree --fail-if-no-tests -cp "$out:$bc" --scan-classpath "$out" >"$log" 2>&1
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
  bench)
    # Signing speed: cached nativeSign on PSE-directory keys beside Bouncy
    # Castle's signer, same hash, curve and JVM (warm-up, then timed rounds).
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    java -Djava.library.path="$build" -Dvorna.pse.maker="$build/vorna_demo_pse" -cp "$out:$bc" \
      tarvane.demo.SignBench "$work"
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
