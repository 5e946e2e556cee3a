#!/usr/bin/env bash
# usage: outside_checkout.sh SOURCE_DIR CXX_COMPILER JOBS
# Configures the project in a fresh folder outside the checkout, as an IDE or
# `cmake -S . -B /elsewhere` does, and builds the program and the Qt-written peer, whose
# generated form once broke such a folder. Checks that the folder has compile_commands.json.
set -euo pipefail
source_dir="$1" compiler="$2" jobs="$3"
outside="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-outside.XXXXXX")"
trap 'rm -rf "$outside"' EXIT
case "$outside/" in
  "$source_dir"/*) echo "FAIL: $outside is inside the checkout $source_dir"; exit 1 ;;
esac

cmake -S "$source_dir" -B "$outside" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$compiler" -DBUILD_TESTING=OFF >"$outside/configure.log" 2>&1 ||
  { cat "$outside/configure.log"; echo "FAIL: configure in $outside"; exit 1; }
cmake --build "$outside" -j "$jobs" --target tolvane qt_peer ||
  { echo "FAIL: build in $outside"; exit 1; }
[[ -s "$outside/compile_commands.json" ]] || { echo "FAIL: no compile_commands.json"; exit 1; }
"$outside/tolvane" --version
echo "outside_checkout: the program and the peer built in a folder outside the checkout"
