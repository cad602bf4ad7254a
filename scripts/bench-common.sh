# What the benchmark scripts share, sourced from the top of the source tree (where each script
# has gone) as
#   source scripts/bench-common.sh
# build_bench [TARGET...] builds the `bench` preset (those targets, or all), after setup.sh
# has installed what is missing, on two cores at most: other benchmarks may be running.
# bench_header WHAT prints the line a set of figures opens with (when, the machine and its
# load, the rounds in $repetitions and the tool in $tool, then WHAT) and a blank line.
build_bench() {
    local jobs
    jobs=$(nproc)
    ((jobs > 2)) && jobs=2
    bash scripts/setup.sh
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$jobs" ${1:+--target "$@"}
}
bench_header() {
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r), load average $(cut -d ' ' -f 1-3 /proc/loadavg)," \
         "$repetitions rounds, tool $tool, $1"
    echo
}
