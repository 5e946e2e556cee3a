#!/usr/bin/env bash
# Installs the Debian packages of the given lists (scripts/packages*.txt) that dpkg says
# are missing. Sourced by the scripts: `tolvane_install_deps packages.txt packages-test.txt`.
set -euo pipefail

tolvane_install_deps() {
  local root list pkg missing=()
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  (($# > 0)) || set -- packages.txt
  for list in "$@"; do
    while read -r pkg; do
      [[ -z "$pkg" || "$pkg" == \#* ]] && continue
      # NAME:ARCH needs that architecture in dpkg, which only scripts/test adds (for the
      # windows-i686 tree); without it the other trees work as before.
      if [[ "$pkg" == *:* ]] && ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } |
        grep -qx "${pkg#*:}"; then
        echo "scripts/deps.sh: $pkg left out: dpkg has no ${pkg#*:} architecture" \
          "(scripts/test adds it for the windows-i686 tree)" >&2
        continue
      fi
      if [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]]; then
        missing+=("$pkg")
      fi
    done <"$root/scripts/$list"
  done
  ((${#missing[@]} == 0)) && return 0

  local sudo=()
  if [[ "$(id -u)" -ne 0 ]]; then sudo=(sudo); fi
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}
