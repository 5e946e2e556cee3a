#!/usr/bin/env bash
# validate.sh DESKTOP_FILE METAINFO_FILE VERSION
# Validates the desktop entry and the AppStream metainfo as built, and checks that the
# metainfo's release is the project's version. Fails on any error or warning.
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 DESKTOP_FILE METAINFO_FILE VERSION" >&2
  exit 2
fi
desktop=$1 metainfo=$2 version=$3
status=0

# desktop-file-validate exits 0 on warnings; only its hints are harmless.
out="$(desktop-file-validate "$desktop" 2>&1)" || status=1
if grep -v ': hint: ' <<<"$out" | grep -q .; then
  echo "$out" >&2
  status=1
fi
appstreamcli validate --no-net "$metainfo" || status=1

grep -q "<release version=\"$version\"" "$metainfo" ||
  { echo "FAIL: the metainfo has no release $version" >&2; status=1; }
grep -q "<screenshot type=\"default\">" "$metainfo" ||
  { echo "FAIL: the metainfo has no default screenshot" >&2; status=1; }

((status == 0)) && echo "PASS: desktop entry and metainfo valid, release $version"
exit "$status"
