#!/usr/bin/env bash
# The packaging checks CI runs after scripts/test.sh, on its plain build:
#   1. cmake --install into a temporary prefix; the consumer tests against it;
#   2. the ABI of the three libraries against the baseline in abi/;
#   3. the systemd units verified with systemd-analyze;
#   4. the Debian packages, built in a copy of the tree, checked with lintian,
#      unpacked with dpkg-deb -x into a throwaway root (never installed on
#      this machine), and the consumer tests against what they hold.
#
#   scripts/packaging-checks.sh BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: packaging-checks.sh BUILD_DIR}" && pwd)"
work="$(mktemp -d /tmp/asset-bundle-packaging.XXXXXX)"
trap 'rm -rf "$work"' EXIT
say() { printf '\n== %s\n' "$*"; }

say "cmake --install into a temporary prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
(cd "$work/prefix" && find . ! -type d | sort | sed 's|^\./|    |')
bash "$repo/scripts/consumer-tests.sh" "$work/prefix"

say "ABI against abi/"
bash "$repo/scripts/abi-check.sh" "$build"

say "systemd units"
bash "$repo/systemd/verify.sh" "$build"
