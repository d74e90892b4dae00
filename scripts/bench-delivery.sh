#!/usr/bin/env bash
# Delivery, measured against its peers and floors in one run (not part of the
# tests):
#
#   scripts/bench-delivery.sh [--repetitions N] [--publish-repetitions N]
#                             [--formats LIST] [--scale F] [--quick] [--seed N]
#                             [--http1] [--server-option ARG]... [--keep]
#
# Installs what it needs when missing (scripts/install-deps.sh
# --bench-delivery), builds the server, the tool, the publisher and
# bench/delivery in Release into build-release (ASSET_BUNDLE_BENCH_BUILD to
# change it), then, in private mount and network namespaces (a tmpfs over
# /var, a loopback of its own, everything else in one temporary directory):
#   1. writes the workloads from a fixed seed (bench/delivery): W1 a bundle
#      of 200.7 MB (a 100 MB file, four of 16.5 MB, 1,000 small files, half
#      random, half text-like), W2 20 overwrites of 10 KiB, W3 1 KiB
#      inserted, a file added, one removed, W4 the same content as a new
#      version;
#   2. publishes W1, then each change as a new version, with
#      asset-bundle-publish in every format it offers (or --formats), and
#      with casync make, into repositories on disk, timed;
#   3. serves them with nginx on 127.0.0.1: the repositories over TLS (a CA
#      made here), casync's store over plain HTTP (casync takes no CA of
#      ours without a change to the machine's configuration);
#   4. runs, interleaved, --repetitions times: a device per format (the
#      reference server with the HTTPS source, a registered application,
#      `asset-bundle check`) taking W1, then W2, W3, W4 as updates;
#      casync extract (a seed of the previous version for updates); and the
#      floors of W1: curl into a file and `openssl dgst -sha256`, curl to
#      /dev/null over HTTPS and over HTTP, and format 1's objects over one
#      connection into files, hashed, and one sync;
#   5. prints per workload the bytes nginx sent, the bytes on the loopback,
#      the TCP connections, wall, CPU and peak RSS (minimum of the runs), the
#      publish times and repository sizes, and the ratios the goals name.
# docs/benchmarks.md describes each figure.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ASSET_BUNDLE_BENCH_BUILD:-$repo/build-release}"

usage() {  # EXIT_STATUS: 0 for --help (on stdout), else 2 (on stderr)
    [[ "${1:-2}" == 0 ]] || exec >&2
    sed -n '5,7p' "${BASH_SOURCE[0]}" | sed 's/^#   //; s/^# *//'
    echo "See docs/benchmarks.md."
    exit "${1:-2}"
}

repetitions=5
publish_repetitions=""
formats=""
scale=1
seed=24
http2=true
keep=false
server_options=()
inside=false
args=("$@")
while [[ $# -gt 0 ]]; do
    case "$1" in
    --repetitions) repetitions="${2:?}"; shift ;;
    --publish-repetitions) publish_repetitions="${2:?}"; shift ;;
    --formats) formats="${2:?}"; shift ;;
    --scale) scale="${2:?}"; shift ;;
    --seed) seed="${2:?}"; shift ;;
    --quick) scale=0.1; repetitions=3 ;;
    --http1) http2=false ;;
    --server-option) server_options+=("${2:?}"); shift ;;
    --keep) keep=true ;;
    --inside-namespace) inside=true ;;
    --help | -h) usage 0 ;;
    *) usage ;;
    esac
    shift
done
[[ "$repetitions" =~ ^[1-9][0-9]*$ ]] || usage
publish_repetitions="${publish_repetitions:-$repetitions}"
[[ "$publish_repetitions" =~ ^[1-9][0-9]*$ ]] || usage
[[ -z "$formats" || "$formats" =~ ^[1-9](,[1-9])*$ ]] || usage

if ! $inside; then
    bash "$repo/scripts/install-deps.sh" --bench-delivery
    echo "== building Release in ${build#"$repo"/}"
    log="$(mktemp /tmp/asset-bundle-bench-delivery-build.XXXXXX)"
    # A build tree already configured is only brought up to date (and given
    # the benchmarks, bench/delivery among them, when it has none).
    configure=(cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
               -DASSET_BUNDLE_BENCHMARKS=ON -DASSET_BUNDLE_TESTS=OFF)
    if grep -q '^ASSET_BUNDLE_BENCHMARKS:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
        configure=(true)
    elif [[ -f "$build/CMakeCache.txt" ]]; then
        configure=(cmake -B "$build" -DASSET_BUNDLE_BENCHMARKS=ON)
    fi
    if ! { "${configure[@]}" && cmake --build "$build" -j 8 --target asset_bundle_api_server \
               asset-bundle asset-bundle-publish delivery_workloads; } >"$log" 2>&1; then
        tail -n 40 "$log"
        exit 1
    fi
    rm -f "$log"
    namespaces=(-m -n --propagation private)
    [[ $(id -u) -eq 0 ]] || namespaces=(-r "${namespaces[@]}")
    ASSET_BUNDLE_BENCH_BUILD="$build" exec unshare "${namespaces[@]}" bash "$0" --inside-namespace "${args[@]}"
fi

############################################################################
# Inside the namespaces. One block, read whole before it runs: an edit of
# this file meanwhile cannot change a run under way.
############################################################################

{
began=$EPOCHREALTIME
server_bin="$build/server/asset_bundle_api_server"
tool="$build/tools/asset-bundle"
publisher="$build/tools/publish/asset-bundle-publish"
workloads_bin="$build/bench/delivery/delivery_workloads"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
if [[ -z "$formats" ]]; then
    # Every format the publisher offers: "--format 1|2" in its help.
    formats="$("$publisher" publish --help | sed -n 's/.*--format \([0-9|]*\).*/\1/p' | head -n 1 |
               tr '|' ',')"
fi
IFS=, read -r -a format_list <<<"$formats"

mount -t tmpfs -o mode=0755 tmpfs /var
mkdir -m 1777 /var/tmp  # casync's temporary files
ip link set lo up
work="$(mktemp -d "${TMPDIR:-/tmp}/asset-bundle-bench-delivery.XXXXXX")"
mem="$work/mem"  # the workloads' sources, in memory
mkdir -p "$mem" && mount -t tmpfs -o mode=0700 tmpfs "$mem"
# shellcheck source=scripts/lib/started.sh
source "$repo/scripts/lib/started.sh"
# shellcheck source=scripts/lib/test-ca.sh
source "$repo/scripts/lib/test-ca.sh"
# shellcheck source=scripts/lib/nginx-config.sh
source "$repo/scripts/lib/nginx-config.sh"
cleanup() {
    stop_started
    umount "$mem" 2>/dev/null || true
    if $keep; then echo "kept $work (its sources, in memory, are gone)"; else rm -rf "$work"; fi
}
trap cleanup EXIT
die() {
    echo "bench-delivery: $*" >&2
    exit 1
}
# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds.
wait_for() {
    local tries=$(($1 * 200))
    shift
    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        ((tries > 0)) || return 1
        sleep 0.005
    done
}

export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
export ASSET_BUNDLE_RUNTIME_DIR="$work/run" ASSET_BUNDLE_TIME_SCALE=0.05
results="$work/results.tsv"
: >"$results"
clock_ticks=$(getconf CLK_TCK)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== $(nproc) CPUs, load average $load_before; formats $formats," \
     "$repetitions repetitions ($publish_repetitions of the publishing), scale $scale, seed $seed"

############################################################################
# Workloads, keys, certificates
############################################################################

versions="$mem/versions"  # versions/1 .. versions/4, hard links where unchanged
echo "== writing the workloads"
"$workloads_bin" --out "$versions" --seed "$seed" --scale "$scale" >"$work/workloads.txt"
# NUMBER FILES BYTES CHANGED_BYTES per version
workload_field() { awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$work/workloads.txt"; }
bundle_bytes=$(workload_field 1 3)
bundle_files=$(workload_field 1 2)

mkdir -m 0700 "$work/keys"
"$publisher" keygen --out "$work/keys/publisher" >/dev/null
mkdir -m 0755 "$work/trusted"
install -m 0644 "$work/keys/publisher.pub" "$work/trusted/publisher.pub"

tls="$work/tls"
mkdir -m 0700 "$tls"
make_test_ca "$tls" bench 2
ca="$tls/ca.crt"

############################################################################
# Results
############################################################################

rep=0
# record CONTENDER WORKLOAD METRIC VALUE
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$rep" "$1" "$2" "$3" "$4" >>"$results"; }
# rotated N WORD...: the words rotated left by N, so that each contender
# takes each place in the order over the repetitions.
rotated() {
    local n=$1
    shift
    local words=("$@") i
    for ((i = 0; i < ${#words[@]}; i++)); do
        printf '%s ' "${words[(i + n) % ${#words[@]}]}"
    done
}
# timed OUT COMMAND...: runs COMMAND under GNU time; OUT gets
# "WALL USER SYSTEM MAXRSS_KB", the wall clock taken by the shell.
timed() {
    local out=$1 t0 t1 status=0
    shift
    t0=$EPOCHREALTIME
    /usr/bin/time -o "$out.time" -f '%U %S %M' "$@" || status=$?
    t1=$EPOCHREALTIME
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }') $(tail -n 1 "$out.time")" >"$out"
    return "$status"
}
# record_timed CONTENDER WORKLOAD FILE: wall, cpu and rss from timed's file.
record_timed() {
    local wall user sys rss
    read -r wall user sys rss <"$3"
    record "$1" "$2" wall "$wall"
    record "$1" "$2" cpu "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
    record "$1" "$2" rss "$((rss * 1024))"
}
repository_bytes() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'; }

############################################################################
# Publishing, interleaved: each repetition into fresh repositories on disk
############################################################################

origin="$work/origin"  # what nginx serves: f1 f2 ... casync floor
mkdir -p "$origin" "$work/snapshots" "$work/publishing" "$mem/source/bench"
publishers=()
for f in "${format_list[@]}"; do publishers+=("f$f"); done
publishers+=(casync)

# publish_series PUBLISHER OUT: W1 .. W4 one after the other, each timed.
publish_series() {
    local p=$1 out=$2 k
    for k in 1 2 3 4; do
        if [[ $p == casync ]]; then
            mkdir -p "$out"
            # What the repository's format carries, no more: the tree, the
            # files' permissions, links (no times, owners or attributes,
            # which would change chunks where the content did not).
            timed "$work/t" casync make --without=all --with=permissions --with=symlinks \
                --store="$out/store.castr" "$out/$k.caidx" "$versions/$k" >/dev/null ||
                die "casync make of W$k failed"
        else
            # The publisher takes every version of its source not yet published.
            mv "$versions/$k" "$mem/source/bench/$k"
            timed "$work/t" "$publisher" publish --key "$work/keys/publisher.key" --out "$out" \
                --format "${p#f}" "$mem/source" >/dev/null ||
                die "publishing W$k in format ${p#f} failed"
            if ((rep == 1)); then
                mkdir -p "$work/snapshots/$p/$k"
                cp "$out/metadata.json" "$out/metadata.json.sig" "$work/snapshots/$p/$k/"
            fi
        fi
        record_timed "$p" "P$k" "$work/t"
        record "$p" "P$k" size "$(repository_bytes "$out")"
        # What the run left unwritten is not the next one's cost.
        sync -f "$out"
    done
    if [[ $p != casync ]]; then
        for k in 1 2 3 4; do mv "$mem/source/bench/$k" "$versions/$k"; done
    fi
}

for ((rep = 1; rep <= publish_repetitions; rep++)); do
    echo "== publishing, repetition $rep of $publish_repetitions"
    for p in $(rotated "$rep" "${publishers[@]}"); do
        out="$work/publishing/$p"
        rm -rf "$out"
        sync -f "$work"  # the removal's writes are not the publish's
        publish_series "$p" "$out"
        if ((rep == 1)); then mv "$out" "$origin/$p"; else rm -rf "$out"; fi
    done
done
rm -rf "$work/publishing"

# The floors' bytes: W1's files in one file.
mkdir -p "$origin/floor"
(cd "$versions/1" && find . -type f -print0 | sort -z | xargs -0 cat) >"$origin/floor/w1.bin"

############################################################################
# The origin: nginx, HTTPS for the repositories, HTTP for casync
############################################################################

https_port=8443 http_port=8080  # a network namespace of our own: nothing else listens
https="https://127.0.0.1:$https_port" http="http://127.0.0.1:$http_port"
ngx="$work/nginx"
mkdir -p "$ngx/temp"
access_log="$ngx/access.log"
nginx_config "$ngx" \
    '$connection $bytes_sent $request_length $status $msec $request_time $scheme $request_uri' "
    sendfile on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$https_port ssl$($http2 && echo " http2");
        ssl_certificate $tls/origin.crt;
        ssl_certificate_key $tls/origin.key;
        root $origin;
    }
    server {
        listen 127.0.0.1:$http_port;
        root $origin;
    }" >"$ngx/nginx.conf"
"$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" -g 'daemon off;' \
    >"$ngx/nginx.out" 2>&1 &
started+=($!)
curl_base=(curl -q -sS --fail --noproxy '*' --cacert "$ca")
wait_for 10 "${curl_base[@]}" -o /dev/null "$http/floor/w1.bin" -r 0-0 ||
    { cat "$ngx/error.log" "$ngx/nginx.out" >&2; die "nginx did not start"; }

############################################################################
# Measuring one step: nginx's log between two markers, the loopback's bytes
# and the TCP connections made, all of this network namespace's own
############################################################################

marks=0
# mark NAME: a request nginx logs; returns once the line is in the log, so
# that every request before it is logged too (one worker, in order).
mark() {
    "${curl_base[@]}" -o /dev/null "$http/mark/$1" 2>/dev/null || true
    wait_for 10 grep -q " /mark/$1\$" "$access_log" || die "nginx did not log /mark/$1"
}
loopback_bytes() { sed 's/:/ /' /proc/net/dev | awk '$1 == "lo" { print $10 }'; }
tcp_opens() {
    awk '$1 == "Tcp:" { if (!c) { for (i = 1; i <= NF; i++) if ($i == "ActiveOpens") c = i }
                        else print $c }' /proc/net/snmp
}
begin_step() {
    marks=$((marks + 1))
    mark "begin-$marks"
    step_wire=$(loopback_bytes)
    step_opens=$(tcp_opens)
}
# end_step CONTENDER WORKLOAD: records bytes (nginx's $bytes_sent), meta
# (those of metadata, file lists and chunk lists, casync's index), wire
# (the loopback, both ways), conns (TCP connections opened), requests, and
# open: the most connections in use at once, each from the start of its
# first request to the end of its last one in nginx's log (to the
# millisecond; an end and a start in the same millisecond do not overlap).
end_step() {
    local wire=$(($(loopback_bytes) - step_wire)) opens=$(($(tcp_opens) - step_opens))
    mark "end-$marks"
    record "$1" "$2" wire "$wire"
    record "$1" "$2" conns "$opens"
    local stats
    stats=$(awk -v b="/mark/begin-$marks" -v e="/mark/end-$marks" -v events="$work/events" \
                -v lists="$work/file-lists" '
        BEGIN { while ((getline line < lists) > 0) list[line] = 1 }
        $8 == b { on = 1; next }
        $8 == e { exit }
        on { bytes += $2; n++
             # Content: chunks, format 1 objects other than file lists, the
             # floors; the rest is metadata and lists.
             if (!($8 ~ /\/chunks\/|^\/casync\/store\.castr\/|^\/floor\// ||
                   ($8 ~ /^\/f1\/objects\// && !($8 in list)))) meta += $2
             if (!($1 in first) || $5 - $6 < first[$1]) first[$1] = $5 - $6
             if (!($1 in last) || $5 > last[$1]) last[$1] = $5 }
        END { for (c in first) printf "%.3f 1\n%.3f 0\n", first[c], last[c] > events
              print bytes + 0, n + 0, meta + 0 }' "$access_log")
    local fields
    read -r -a fields <<<"$stats"
    record "$1" "$2" bytes "${fields[0]}"
    record "$1" "$2" requests "${fields[1]}"
    record "$1" "$2" meta "${fields[2]}"
    record "$1" "$2" open "$(sort -k1,1n -k2,2n "$work/events" |
        awk '{ n += $2 ? 1 : -1; if (n > m) m = n } END { print (m > 0 ? m : 1) }')"
}

############################################################################
# The contenders
############################################################################

dev="$work/device"
mkdir -p "$dev"
# use_metadata FORMAT K: the repository of FORMAT serves the metadata of its
# publish of W1 .. WK.
use_metadata() {
    local dir="$origin/f$1" f
    for f in metadata.json.sig metadata.json; do
        cp "$work/snapshots/f$1/$2/$f" "$dir/.$f.new"
        mv "$dir/.$f.new" "$dir/$f"
    done
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
peak_rss() { awk '$1 == "VmHWM:" { print $2 * 1024 }' "/proc/$1/status"; }

# check_copy K DIR: on the first repetition, DIR must hold W K's files.
check_copy() {
    ((rep == 1)) || return 0
    diff -r "$versions/$1" "$2" >"$work/diff" 2>&1 ||
        { head -n 5 "$work/diff" >&2; die "$2 is not W$1"; }
}

# A device: the reference server (HTTPS source, fresh storage and state),
# `asset-bundle watch` registered for the bundle and answering 1, and
# `asset-bundle status --follow` to see each version become active.
run_device() {
    local format=$1 k t0 t1 cpu0 line log="$dev/server-f$1.log"  # the last repetition's
    rm -rf /var/asset_bundle /var/lib/bench-device
    mkdir -p /var/lib/bench-device
    "$server_bin" --config /dev/null --source "$https/f$format" --ca-file "$ca" \
        --trusted-keys "$work/trusted" --state-dir /var/lib/bench-device \
        ${server_options[@]+"${server_options[@]}"} 2>"$log" &
    local server_pid=$!
    started+=("$server_pid")
    wait_for 10 test -S "$ASSET_BUNDLE_RUNTIME_DIR/asset_bundle_api_server" ||
        { cat "$log" >&2; die "the server did not start"; }
    "$tool" watch bench 1 --activate 1 >"$dev/watch-f$format.out" 2>&1 &
    local watch_pid=$!
    started+=("$watch_pid")
    wait_for 10 grep -q 'registers bundle "bench"' "$log" ||
        { cat "$log" >&2; die "the application did not register"; }
    coproc status_follow { exec "$tool" status --follow; }
    # shellcheck disable=SC2154  # set by coproc
    local status_pid=$status_follow_PID status_out=${status_follow[0]}
    started+=("$status_pid")
    for k in 1 2 3 4; do
        use_metadata "$format" "$k"
        begin_step
        echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true  # VmHWM from now on
        cpu0=$(cpu_ticks "$server_pid")
        t0=$EPOCHREALTIME
        "$tool" check >/dev/null
        while :; do
            IFS= read -r -t 600 -u "$status_out" line ||
                { tail -n 20 "$log" >&2; die "format $format: W$k did not become active"; }
            [[ "$line" != *" state=active version=$k "* ]] || break
        done
        t1=$EPOCHREALTIME
        record "f$format" "W$k" wall "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')"
        record "f$format" "W$k" cpu \
            "$(awk -v t="$(($(cpu_ticks "$server_pid") - cpu0))" -v h="$clock_ticks" 'BEGIN { print t / h }')"
        record "f$format" "W$k" rss "$(peak_rss "$server_pid")"
        end_step "f$format" "W$k"
        check_copy "$k" /var/asset_bundle/bench/active/
    done
    stop "$status_pid"
    stop "$watch_pid"
    stop "$server_pid"
}

run_casync() {
    local k seed=()
    rm -rf /var/casync
    mkdir -p /var/casync
    for k in 1 2 3 4; do
        begin_step
        timed "$work/t" casync extract --store="$http/casync/store.castr" "${seed[@]}" \
            "$http/casync/$k.caidx" "/var/casync/$k" || die "casync extract of W$k failed"
        end_step casync "W$k"
        record_timed casync "W$k" "$work/t"
        check_copy "$k" "/var/casync/$k"
        rm -rf "/var/casync/$((k - 1))"
        seed=(--seed="/var/casync/$k")
    done
    rm -rf /var/casync
}

# The floors of W1, its bytes as one file.
run_floor_https_hash() {
    mkdir -p /var/floor
    begin_step
    timed "$work/t" sh -c '"$@" -o /var/floor/w1.bin && openssl dgst -sha256 /var/floor/w1.bin' \
        sh "${curl_base[@]}" "$https/floor/w1.bin" >/dev/null
    end_step floor-https-hash W1
    record_timed floor-https-hash W1 "$work/t"
    rm -rf /var/floor
}
run_floor_null() {  # CONTENDER URL
    begin_step
    timed "$work/t" "${curl_base[@]}" -o /dev/null "$2"
    end_step "$1" W1
    record_timed "$1" W1 "$work/t"
}
# Format 1's W1 as the device fetches it (the signature, the metadata, the
# file list, each file's object), over one connection into files; then one
# openssl dgst of them all and one sync of their file system.
run_floor_f1_reused() {
    mkdir -p /var/floor
    begin_step
    timed "$work/t" sh -c 'curl -q -sS --fail --noproxy "*" --cacert "$1" --config "$2" &&
                          cd /var/floor && openssl dgst -sha256 * >/dev/null && sync -f .' \
        sh "$ca" "$work/floor-f1.curl"
    end_step floor-f1-reused W1
    record_timed floor-f1-reused W1 "$work/t"
    rm -rf /var/floor
}
# The file lists of format 1, which the byte counts take for metadata.
: >"$work/file-lists"
if [[ -d "$origin/f1" ]]; then
    jq -r '.bundles[].versions[].file_list.sha256' "$work/snapshots/f1/4/metadata.json" |
        sed 's|^|/f1/objects/|' >"$work/file-lists"
    list=$(jq -r '.bundles[].versions[] | select(.content_version == "1") | .file_list.sha256' \
        "$work/snapshots/f1/1/metadata.json")
    {
        for name in metadata.json.sig metadata.json "objects/$list" $(
            jq -r '.entries[] | select(.type == "file") | .sha256' "$origin/f1/objects/$list" |
                sort -u | sed 's|^|objects/|'); do
            printf 'url = "%s/f1/%s"\noutput = "/var/floor/%s"\n' "$https" "$name" "${name#objects/}"
        done
    } >"$work/floor-f1.curl"
fi

# What nginx serves, read once: the first run finds it in the page cache as
# the later ones do.
find "$origin" -type f -exec cat {} + >/dev/null

contenders=()
for f in "${format_list[@]}"; do contenders+=("f$f"); done
contenders+=(casync floor-https-hash floor-https-null floor-http-null)
[[ ! -d "$origin/f1" ]] || contenders+=(floor-f1-reused)

for ((rep = 1; rep <= repetitions; rep++)); do
    echo "== runs, repetition $rep of $repetitions (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    for c in $(rotated "$rep" "${contenders[@]}"); do
        case $c in
        f[0-9]*) run_device "${c#f}" ;;
        casync) run_casync ;;
        floor-https-hash) run_floor_https_hash ;;
        floor-https-null) run_floor_null "$c" "$https/floor/w1.bin" ;;
        floor-http-null) run_floor_null "$c" "$http/floor/w1.bin" ;;
        floor-f1-reused) run_floor_f1_reused ;;
        esac
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

############################################################################
# The table
############################################################################

# CONTENDER WORKLOAD METRIC -> minimum (and maximum) over the repetitions.
declare -A low high
while IFS=$'\t' read -r key min max; do
    low[$key]=$min
    high[$key]=$max
done < <(awk -F'\t' '{ k = $2 " " $3 " " $4
                        if (!(k in lo) || $5 + 0 < lo[k]) lo[k] = $5 + 0
                        if (!(k in hi) || $5 + 0 > hi[k]) hi[k] = $5 + 0 }
                      END { for (k in lo) printf "%s\t%s\t%s\n", k, lo[k], hi[k] }' "$results")
value() { echo "${low["$1 $2 $3"]:-}"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
bytes_text() {  # BYTES: "2.77 MB", "526 KB", "19.0 KB", "830 B"
    awk -v b="$1" 'BEGIN {
        if (b >= 1e9) printf "%.2f GB", b / 1e9
        else if (b >= 1e7) printf "%.1f MB", b / 1e6
        else if (b >= 1e6) printf "%.2f MB", b / 1e6
        else if (b >= 1e5) printf "%.0f KB", b / 1e3
        else if (b >= 1e3) printf "%.1f KB", b / 1e3
        else printf "%d B", b }'
}
# A figure that varied by more than 0.1% between the runs is marked with "~"
# (HTTP/2's compressed headers alone move by a byte or two).
steady() {
    awk -v a="${low["$1 $2 $3"]}" -v b="${high["$1 $2 $3"]}" 'BEGIN { print (b - a > a / 1000 ? "~" : " ") }'
}

label() {
    case $1 in
    f[0-9]*) echo "format ${1#f} (HTTPS)" ;;
    casync) echo "casync (plain HTTP)" ;;
    floor-https-hash) echo "floor: curl > file, openssl dgst (HTTPS)" ;;
    floor-https-null) echo "floor: curl > /dev/null (HTTPS)" ;;
    floor-http-null) echo "floor: curl > /dev/null (HTTP)" ;;
    floor-f1-reused) echo "floor: format 1 objects, 1 connection, dgst, sync" ;;
    esac
}
workload_title() {
    case $1 in
    W1) echo "W1 first download: $(bytes_text "$bundle_bytes") in $bundle_files files" ;;
    W2) echo "W2 20 scattered 10 KiB overwrites: $(bytes_text "$(workload_field 2 4)") changed" ;;
    W3) echo "W3 1 KiB inserted, a 32 KiB file added, one removed: $(bytes_text "$(workload_field 3 4)") changed" ;;
    W4) echo "W4 no-op (a new version, the same content)" ;;
    esac
}

echo
echo "Minimum of $repetitions interleaved runs (~: it varied by more than 0.1%). bytes: what nginx"
echo "sent (\$bytes_sent: headers and bodies; x: over the changed bytes); meta: of them, metadata,"
echo "file and chunk lists (casync: its index); wire: the loopback's bytes both ways (TCP/IP, TLS,"
echo "requests); conns: TCP connections opened; open: most of them in use at once; req: requests;"
echo "CPU and peak RSS: the device's server (casync, curl: theirs)."
for w in W1 W2 W3 W4; do
    echo
    changed=$(workload_field "${w#W}" 4)
    workload_title "$w"
    printf '%-50s %20s %9s %9s %6s %5s %6s %8s %8s %9s\n' "" bytes meta wire conns open req \
        wall CPU "peak RSS"
    for c in "${contenders[@]}"; do
        [[ -n "$(value "$c" "$w" wall)" ]] || continue
        b=$(value "$c" "$w" bytes)
        shown_bytes=$(bytes_text "$b")
        if [[ $changed -gt 0 ]]; then shown_bytes="$shown_bytes ($(calc "$b / $changed" 1)x)"; fi
        printf '%-50s %19s%s %9s %9s %6s %5s %6s %6s s %6s s %9s\n' "$(label "$c")" \
            "$shown_bytes" "$(steady "$c" "$w" bytes)" "$(bytes_text "$(value "$c" "$w" meta)")" \
            "$(bytes_text "$(value "$c" "$w" wire)")" "$(value "$c" "$w" conns)" \
            "$(value "$c" "$w" open)" "$(value "$c" "$w" requests)" \
            "$(calc "$(value "$c" "$w" wall)")" "$(calc "$(value "$c" "$w" cpu)")" \
            "$(bytes_text "$(value "$c" "$w" rss)")"
    done
done

echo
echo "Publishing (repositories on the disk of ${TMPDIR:-/tmp}, each step synced; minimum of" \
     "$publish_repetitions)"
printf '%-28s %-4s %8s %8s %12s\n' "" "" wall CPU repository
for p in "${publishers[@]}"; do
    for k in 1 2 3 4; do
        name=$([[ $p == casync ]] && echo "casync make" || echo "asset-bundle-publish --format ${p#f}")
        printf '%-28s W%-3s %6s s %6s s %12s\n' "$name" "$k" "$(calc "$(value "$p" "P$k" wall)")" \
            "$(calc "$(value "$p" "P$k" cpu)")" "$(bytes_text "$(value "$p" "P$k" size)")"
    done
done

echo
echo "Goals (ratios of the minima above)"
goal_row() {  # TEXT VALUE LIMIT UNIT FROM
    awk -v t="$1" -v v="$2" -v l="$3" -v u="$4" -v f="${5:-}" 'BEGIN {
        printf "%-52s %8.2f %-2s <= %4s %-2s  %-4s %s\n", t, v, u, l, u, (v <= l ? "yes" : "NO"), f }'
}
s_of() { echo "$(calc "$(value "$@")") s"; }
tls_cost=$(calc "$(value floor-https-null W1 wall) - $(value floor-http-null W1 wall)" 4)
echo "  TLS cost of W1's bytes (curl > /dev/null over HTTPS minus over HTTP):" \
     "$(s_of floor-https-null W1 wall) - $(s_of floor-http-null W1 wall) = $(calc "$tls_cost" 3) s"
# Below zero only by the machine's noise: then none is granted.
tls_cost=$(calc "$tls_cost < 0 ? 0 : $tls_cost" 4)
for f in "${format_list[@]}"; do
    c="f$f"
    wall1=$(value "$c" W1 wall)
    if [[ $f == 1 ]]; then
        goal_row "W1 format 1 wall / reused-connection floor" \
            "$(calc "$wall1 / $(value floor-f1-reused W1 wall)" 4)" 1.5 x \
            "$(s_of "$c" W1 wall) / $(s_of floor-f1-reused W1 wall)"
    else
        goal_row "W1 format $f wall / (casync wall + TLS cost)" \
            "$(calc "$wall1 / ($(value casync W1 wall) + $tls_cost)" 4)" 1 x \
            "$(s_of "$c" W1 wall) / ($(s_of casync W1 wall) + $(calc "$tls_cost") s)"
        goal_row "W1 format $f wall / curl-and-hash floor" \
            "$(calc "$wall1 / $(value floor-https-hash W1 wall)" 4)" 2 x \
            "$(s_of "$c" W1 wall) / $(s_of floor-https-hash W1 wall)"
    fi
    goal_row "W1 format $f connections / most in use at once" \
        "$(calc "$(value "$c" W1 conns) / $(value "$c" W1 open)" 4)" 1 x \
        "$(value "$c" W1 conns) / $(value "$c" W1 open)"
    for w in W2 W3; do
        goal_row "$w format $f bytes / casync bytes" \
            "$(calc "$(value "$c" "$w" bytes) / $(value casync "$w" bytes)" 4)" 1 x \
            "$(bytes_text "$(value "$c" "$w" bytes)") / $(bytes_text "$(value casync "$w" bytes)")"
    done
    goal_row "W4 format $f bytes" "$(calc "$(value "$c" W4 bytes) / 1000" 4)" 20 KB
    goal_row "W4 format $f device wall" "$(value "$c" W4 wall)" 0.2 s
    goal_row "publish W1 format $f wall / casync make wall" \
        "$(calc "$(value "$c" P1 wall) / $(value casync P1 wall)" 4)" 1 x \
        "$(s_of "$c" P1 wall) / $(s_of casync P1 wall)"
done

echo
echo "== done in $(calc "$EPOCHREALTIME - $began" 0) s; load average at the start $load_before," \
     "after the runs $load_after ($(nproc) CPUs)"
cp "$results" "$build/bench-delivery-results.tsv"
echo "   every figure of every run (REPETITION CONTENDER WORKLOAD METRIC VALUE):" \
     "${build#"$repo"/}/bench-delivery-results.tsv"
exit
}
