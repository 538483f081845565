#!/usr/bin/env bash
# Prints the whole number ./test multiplies every test's time limit by: one,
# plus one for each full core's worth of load the machine carries as the
# tests start (a test shares its cores with that work and takes longer by
# about that much). An idle machine gives 1; a load of 40 on 8 cores gives 6.
#
# Usage: test_time_scale.sh [LOAD CORES]  (default: the one-minute load
# average of /proc/loadavg and the cores nproc counts)
set -euo pipefail
load=${1:-$(cut -d' ' -f1 /proc/loadavg)}
cores=${2:-$(nproc --all)}
awk -v load="$load" -v cores="$cores" 'BEGIN {
  if (load !~ /^[0-9]+(\.[0-9]+)?$/ || cores !~ /^[1-9][0-9]*$/) { print "bad load or cores: " load " " cores > "/dev/stderr"; exit 2 }
  print 1 + int(load / cores)
}'
