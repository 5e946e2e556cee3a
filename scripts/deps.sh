#!/usr/bin/env bash
# Usage: scripts/deps.sh LIST...   (or sourced: `tolvane_install_deps packages.txt ...`)
# Installs the Debian packages of the given lists (scripts/packages*.txt) that dpkg says
# are missing, with apt-get: as root, or through sudo. Without root and sudo it says which
# command to run as root, and fails.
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
  if [[ "$(id -u)" -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "scripts: these packages are missing and there is no sudo to install them: ${missing[*]}" >&2
      echo "scripts: as root, run: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  if (($# == 0)); then
    echo "usage: scripts/deps.sh LIST... (lists in scripts/, e.g. packages-headless.txt)" >&2
    exit 2
  fi
  tolvane_install_deps "$@"
fi
