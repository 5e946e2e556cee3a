#!/usr/bin/env bash
# validate.sh DESKTOP_FILE METAINFO_FILE VERSION [HOMEPAGE]
# Validates the desktop entry and the AppStream metainfo as built, and checks that the
# metainfo's release is the project's version, that both give the same categories, and
# that the metainfo names no web page but HOMEPAGE (none when the build was given none).
# Fails on any error or warning.
set -euo pipefail

if (($# != 3 && $# != 4)); then
  echo "usage: $0 DESKTOP_FILE METAINFO_FILE VERSION [HOMEPAGE]" >&2
  exit 2
fi
desktop=$1 metainfo=$2 version=$3 homepage=${4:-}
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

urls="$({ grep -oE 'https?://[^<"]*' "$metainfo" || true; } | sort -u | tr '\n' ' ')"
if [[ -z "$homepage" ]]; then
  [[ -z "$urls" ]] || { echo "FAIL: the metainfo names pages although the build has none: $urls" >&2; status=1; }
else
  [[ "$urls" == "$homepage "* || "$urls" == *" $homepage "* ]] ||
    { echo "FAIL: the metainfo's pages are $urls, not below $homepage" >&2; status=1; }
  grep -q "<screenshot type=\"default\">" "$metainfo" ||
    { echo "FAIL: the metainfo has no default screenshot" >&2; status=1; }
fi
entry_categories="$(sed -n 's/^Categories=//p' "$desktop" | tr ';' '\n' | grep . | sort | tr '\n' ' ')"
info_categories="$(sed -n 's|.*<category>\(.*\)</category>.*|\1|p' "$metainfo" | sort | tr '\n' ' ')"
[[ "$entry_categories" == "$info_categories" ]] ||
  { echo "FAIL: categories: desktop entry '$entry_categories', metainfo '$info_categories'" >&2; status=1; }

((status == 0)) && echo "PASS: desktop entry and metainfo valid, release $version"
exit "$status"
