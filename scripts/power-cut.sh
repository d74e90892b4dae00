#!/usr/bin/env bash
# The long form of the power cuts: N cuts (default 1000) of every scenario
# on ext4 and on xfs at random moments, one process per scenario and
# filesystem, several at once (JOBS, default: half the cores, at most 8).
# Each cut's seed and what it found are in build/power-cut/SCENARIO-FS.log;
# a cut is made again with
#   build/tests/power_cut/power_cut --scenario S --fs F --seed SEED-1 --cuts 1
# Exit status 1 when any cut found a violation or could not be made.
set -euo pipefail
cd "$(dirname "$0")/.."
cuts=${1:-1000}
jobs=${JOBS:-$(( $(nproc) / 2 > 8 ? 8 : ($(nproc) / 2 > 0 ? $(nproc) / 2 : 1) ))}
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DASSET_BUNDLE_WERROR=ON
cmake --build build -j "$(( $(nproc) > 8 ? 8 : $(nproc) ))" --target power_cut
out=build/power-cut
rm -rf "$out"
mkdir -p "$out"
scenarios=$(build/tests/power_cut/power_cut --list)
echo "power cuts: $cuts per scenario and filesystem, $jobs at once, logs in $out"
for fs in ext4 xfs; do
    for scenario in $scenarios; do
        echo "$scenario $fs"
    done
done | xargs -P "$jobs" -L 1 bash -c \
    'build/tests/power_cut/power_cut --cuts '"$cuts"' --scenario "$0" --fs "$1" \
        --work '"$out"'/"$0-$1" > '"$out"'/"$0-$1".log 2>&1 || true'
status=0
for log in "$out"/*.log; do
    summary=$(grep -E ' cuts, [0-9]+ found something|cannot set up|skipped' "$log" || true)
    echo "${summary:-$(basename "$log"): no summary (see the log)}"
    if ! grep -qE ' cuts, 0 found something|skipped' "$log"; then status=1; fi
done
exit $status
