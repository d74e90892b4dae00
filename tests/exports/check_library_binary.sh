#!/bin/sh
# Checks the built libasset_bundle.so.0 as applications and the platform see
# it. Usage: check_library_binary.sh CHECK LIBRARY NM READELF LIST_DIR
#   exports   the dynamic symbols it defines are exactly pinned_symbols.txt
#   platform  the functions of platform_symbols.txt are undefined references,
#             never definitions
#   dynamic   SONAME libasset_bundle.so.0, NODELETE, no symbolic binding
#   needed    it requires only the C and C++ runtimes (and the sanitizers'
#             runtimes in a sanitizer build): no platform library
set -eu

check=$1
library=$2
nm=$3
readelf=$4
list_dir=$5

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/check_library_binary.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Symbols the linker defines in every shared object.
is_linker_defined() {
    case $1 in
        _init | _fini | _edata | _end | __bss_start) return 0 ;;
    esac
    return 1
}

# "ADDRESS TYPE NAME" -> "TYPE NAME", the name possibly holding spaces.
"$nm" -D -C --defined-only "$library" | sed -E 's/^[0-9a-fA-F]+ //' >"$work/defined_demangled"
"$nm" -D --defined-only "$library" | sed -E 's/^[0-9a-fA-F]+ //; s/@.*$//' >"$work/defined_raw"
# "TYPE NAME@VERSION" of the undefined ones; names without their version.
"$nm" -D --undefined-only "$library" | sed -E 's/^ *//; s/@.*$//' >"$work/undefined_raw"

case $check in
exports)
    : >"$work/defined_names"
    while IFS= read -r line; do
        name=${line#? }
        is_linker_defined "$name" || printf '%s\n' "$name" >>"$work/defined_names"
    done <"$work/defined_demangled"
    while IFS= read -r name; do
        if ! grep -qxF -- "$name" "$list_dir/pinned_symbols.txt"; then
            fail "defines a symbol that is not part of the interface: $name"
        fi
    done <"$work/defined_names"
    while IFS= read -r name; do
        if ! grep -qxF -- "T $name" "$work/defined_demangled"; then
            fail "does not define the function: $name"
        fi
    done <"$list_dir/pinned_symbols.txt"
    # The C functions keep their plain (unmangled) names.
    for name in $(grep -v '::' "$list_dir/pinned_symbols.txt"); do
        grep -qxF -- "T $name" "$work/defined_raw" || fail "C function $name is not extern \"C\""
    done
    ;;
platform)
    while IFS= read -r name; do
        if grep -q -- "^. $name\$" "$work/defined_raw"; then
            fail "defines the platform function $name (it must stay undefined)"
        fi
        if ! grep -qxF -- "U $name" "$work/undefined_raw"; then
            fail "has no undefined reference to the platform function $name"
        fi
    done <"$list_dir/platform_symbols.txt"
    ;;
dynamic)
    "$readelf" -d "$library" >"$work/dynamic"
    grep -qE '\(SONAME\) +Library soname: \[libasset_bundle\.so\.0\]$' "$work/dynamic" ||
        fail "SONAME is not libasset_bundle.so.0: $(grep SONAME "$work/dynamic" || echo none)"
    grep -E '\(FLAGS_1\)' "$work/dynamic" | grep -qw NODELETE ||
        fail "not linked with -z nodelete: $(grep -E '\(FLAGS(_1)?\)' "$work/dynamic" || echo 'no flags')"
    if grep -E '\((SYMBOLIC|FLAGS)\)' "$work/dynamic" | grep -q SYMBOLIC; then
        fail "linked with symbolic binding: $(grep SYMBOLIC "$work/dynamic")"
    fi
    ;;
needed)
    "$readelf" -d "$library" | sed -nE 's/.*\(NEEDED\) +Shared library: \[(.*)\]$/\1/p' >"$work/needed"
    while IFS= read -r needed; do
        case $needed in
            libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.* | ld-linux*.so.*) ;;
            libasan.so.* | libubsan.so.* | libdl.so.* | libpthread.so.* | librt.so.*) ;;
            *) fail "requires $needed: the platform must be bound from the process" ;;
        esac
    done <"$work/needed"
    ;;
*)
    echo "unknown check: $check" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s) in $library" >&2
    exit 1
fi
echo "ok: $check ($library)"
