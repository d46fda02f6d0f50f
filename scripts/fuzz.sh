#!/bin/sh
# Builds the fuzz targets under tests/fuzz with clang's libFuzzer and runs each
# for FUZZ_SECONDS from its committed seeds. New inputs go to the build's own
# corpus; a failing input is kept under the build's crashes/ folder.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD_FUZZ:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-$(for f in tests/fuzz/*.cpp; do n=$(basename "$f" .cpp); [ "$n" = seed_main ] || echo "$n"; done)}

can_fuzz() {
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$probe/p.cpp"
  ok=0
  clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  return $ok
}

if ! can_fuzz; then
  echo "[fuzz] installing clang and its fuzzer runtime"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends clang libclang-rt-dev
  can_fuzz || { echo "[fuzz] clang cannot link a libFuzzer program" >&2; exit 1; }
fi

cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERN_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
for t in $TARGETS; do set -- "$@" "fuzz_$t"; done
cmake --build "$BUILD" -j"$(nproc)" --target "$@"

status=0
for t in $TARGETS; do
  mkdir -p "$BUILD/corpus/$t" "$BUILD/crashes"
  echo "[fuzz] $t for ${SECONDS_EACH}s"
  "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$BUILD/crashes/$t-" "$BUILD/corpus/$t" "tests/fuzz/seeds/$t" || status=1
done
exit $status
