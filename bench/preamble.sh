# Sourced by the benchmark drivers (bench/run, profile, scale, soak): the
# checkout's root as the working directory, the setup and the build, a
# broker of the benchmark's own on BENCH_KAFKA_PORT (29092 by default),
# removed with its data when the driver ends, and the machine's line.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)
cd "$root"
port=${BENCH_KAFKA_PORT:-29092}
pin=() cpus=()

# With --two-cpus as the driver's first argument: every contender on CPUs
# 0 and 1 (cpus, for the Python driver), the broker on the others (pin; on
# a machine of two CPUs it shares them). True when it was given, so that
# the driver shifts it off.
two_cpus() {
    [ "${1:-}" = --two-cpus ] || return 1
    cpus=(--cpus 0,1)
    if [ "$(nproc)" -gt 2 ]; then
        pin=(taskset -c "2-$(($(nproc) - 1))")
    fi
}

# The setup, then the Release build of the targets named (all without).
build() {
    scripts/setup >/dev/null
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPC_BENCH=ON >/dev/null
    cmake --build build "$@" >/dev/null
}

# A fresh broker (or cluster) in KAFKA_DIR, no topics of earlier runs,
# under ${pin[@]}; stopped and its data removed when the driver exits.
fresh_broker() {
    export KAFKA_PORT=$port KAFKA_DIR=$1
    scripts/local-kafka stop >/dev/null 2>&1 || true
    rm -rf "$KAFKA_DIR"
    trap 'scripts/local-kafka stop >/dev/null && rm -rf "$KAFKA_DIR"' EXIT
    "${pin[@]}" scripts/local-kafka start
}

machine_line() {
    echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(date -u +%Y-%m-%d)${1:+, $1}"
}
