#!/usr/bin/env bash
# usage: subproject_platform.sh SOURCE_DIR CXX_COMPILER JOBS
# A project of its own, in a folder outside the checkout, takes the layer as a reuser
# would: add_subdirectory of platform/ alone, and examples/handover/main.cpp as its own
# source, with nothing else of ours (no warnings target, no AUTOMOC, no Qt found by it).
# Builds it and runs the program; fails naming the step that failed.
set -euo pipefail
source_dir="$1" compiler="$2" jobs="$3"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-reuser.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
case "$scratch/" in
  "$source_dir"/*) echo "FAIL: $scratch is inside the checkout $source_dir"; exit 1 ;;
esac

mkdir "$scratch/src"
cp "$source_dir/examples/handover/main.cpp" "$scratch/src/"
cat >"$scratch/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(reuser LANGUAGES CXX)
add_subdirectory(${TOLVANE_DIR}/platform tolvane)
add_executable(handover main.cpp)
target_link_libraries(handover PRIVATE tolvane::forms)
CMAKE

cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="$compiler" -DTOLVANE_DIR="$source_dir" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; echo "FAIL: configure of the scratch project"; exit 1; }
cmake --build "$scratch/build" -j "$jobs" >"$scratch/build.log" 2>&1 ||
  { tail -n 40 "$scratch/build.log"; echo "FAIL: build of the scratch project"; exit 1; }
cmake -DCOMMAND="$scratch/build/handover;-platform;offscreen" -P "$source_dir/tests/layer/expect_handover.cmake" ||
  { echo "FAIL: the scratch project's handover"; exit 1; }
echo "subproject_platform: a project outside the checkout built and ran the example on add_subdirectory(platform) alone"
