#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, 40 by default), from the seeds and the inputs of faults
# found earlier. A fault stops the script with the input that shows it.
# Skipped, with a note, where clang's libFuzzer is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-40}
build=build-fuzz

probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }'
if ! command -v clang++ >/dev/null || ! echo "$probe" | clang++ -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  echo "fuzz: clang's libFuzzer is not installed; the fuzz targets were not run"
  exit 0
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDORVELUNE_FUZZ=ON -DDORVELUNE_TESTS=OFF -DDORVELUNE_WERROR=ON
# smooth's GeoTIFF target wherever dorvelune-geo is built (GDAL installed).
targets=(descriptive dialogue)
if cmake --build "$build" --target help | grep '\bgeotiff_fuzz\b' >/dev/null; then targets+=(geotiff); fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/%/_fuzz}"

for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  inputs=("fuzz/seeds/$target")
  if [ -d "fuzz/regressions/$target" ]; then inputs+=("fuzz/regressions/$target"); fi
  echo "fuzz: $target for $seconds s"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${inputs[@]}"; then
    for found in "$artifacts"/*; do
      echo "fuzz: $target failed on $found:"
      od -c "$found" | head -40
      "$build/fuzz/${target}_fuzz" -close_fd_mask=1 "$found" </dev/null || true
    done
    exit 1
  fi
done
