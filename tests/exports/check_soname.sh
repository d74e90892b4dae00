#!/bin/sh
# Checks that a shared library's SONAME is exactly EXPECTED.
# Usage: check_soname.sh LIBRARY EXPECTED READELF
set -eu
soname=$("$3" -d "$1" | sed -nE 's/.*\(SONAME\) +Library soname: \[(.*)\]$/\1/p')
if [ "$soname" != "$2" ]; then
    echo "FAIL: $1 has the SONAME '${soname:-none}', not $2" >&2
    exit 1
fi
echo "ok: $1 has the SONAME $2"
