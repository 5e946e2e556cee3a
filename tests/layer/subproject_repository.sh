#!/usr/bin/env bash
# usage: subproject_repository.sh SOURCE_DIR CXX_COMPILER
# A project outside the checkout adds the whole repository with add_subdirectory and
# packages itself with CPack. Configured only: its `cmake --install` installs nothing of
# ours, its CPack package keeps its own name, none of our tests is registered in it; and
# with TOLVANE_INSTALL=ON the program's install rules come back.
set -euo pipefail
source_dir="$1" compiler="$2"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tolvane-whole.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$scratch/src"
cat >"$scratch/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(reuser VERSION 2.0 LANGUAGES CXX)
include(CTest)
add_subdirectory(${TOLVANE_DIR} tolvane)
set(CPACK_PACKAGE_NAME reuser)
include(CPack)
CMAKE

configure() {
  local build="$1"
  shift
  cmake -S "$scratch/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$compiler" -DTOLVANE_DIR="$source_dir" "$@" >"$build.log" 2>&1 ||
    { cat "$build.log"; fail "configure of the project that adds the repository ($*)"; }
}

configure "$scratch/build"
cmake --install "$scratch/build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install of the including project"; }
installed="$(find "$scratch/prefix" -type f 2>/dev/null || true)"
[[ -z "$installed" ]] || fail "cmake --install put ours into the including project's tree: $installed"
grep -q '^set(CPACK_PACKAGE_NAME "reuser")' "$scratch/build/CPackConfig.cmake" ||
  fail "the including project's CPack package is not its own: $(grep CPACK_PACKAGE_NAME "$scratch/build/CPackConfig.cmake")"
tests="$(ctest --test-dir "$scratch/build" -N | tail -n 1)"
[[ "$tests" == "Total Tests: 0" ]] || fail "our tests are registered in the including project: $tests"

configure "$scratch/asked" -DTOLVANE_INSTALL=ON
program_rule='TYPE EXECUTABLE FILES "[^"]*/tolvane"'
grep -q "$program_rule" "$scratch/asked/tolvane/cmake_install.cmake" ||
  fail "TOLVANE_INSTALL=ON installs nothing of the program"
echo "subproject_repository: added whole, the repository installs nothing, leaves CPack and the tests alone, and installs when asked"
