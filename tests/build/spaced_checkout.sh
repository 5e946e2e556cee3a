#!/usr/bin/env bash
# usage: spaced_checkout.sh SOURCE_DIR JOBS
# Copies the checkout as it is (its tracked and new files, as a fresh clone of it would
# hold them) into a folder whose path has spaces and Chinese characters, then configures
# the debug tree there, builds the program and runs its cli and e2e tests: every script
# and test must take such a path (the usage line, the shell scripts, the test folders).
# The copy goes however the run ends, except by SIGKILL.
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 SOURCE_DIR JOBS" >&2
  exit 2
fi
source_dir="$1" jobs="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/tolvane 检出 test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP
clone="$work/源码 with space"
mkdir "$clone"

if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # A file deleted but not yet committed is listed, and skipped.
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    tar -C "$source_dir" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$clone" -xf -
else
  tar -C "$source_dir" --exclude=./build -cf - . | tar -C "$clone" -xf -
fi

cd "$clone"
cmake --preset debug >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; echo "FAIL: configure in $clone"; exit 1; }
cmake --build --preset debug -j "$jobs" --target tolvane >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; echo "FAIL: build in $clone"; exit 1; }
if ! ctest --test-dir build/debug -L "^(cli|e2e)$" -j "$jobs" --output-on-failure \
  --no-tests=error >"$work/ctest.log" 2>&1; then
  grep -E "^ *[0-9]+/[0-9]+ Test|^FAIL" "$work/ctest.log" || true
  tail -n 80 "$work/ctest.log"
  echo "FAIL: the cli and e2e tests in $clone"
  exit 1
fi
echo "spaced_checkout: $(grep -E 'tests passed' "$work/ctest.log") in $clone"
