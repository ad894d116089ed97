#!/usr/bin/env bash
# The UDP → udp row of scripts/bench on its own: dnsperf against unbound directly and through
# zelvan-dispatcher with one udp upstream, in alternating rounds. Kept for its old options:
#
#   bench/forward_udp.sh [-b build dir] [-r rounds] [-l seconds per round] [-c clients]
#                        [-q outstanding queries] [-t dispatcher io threads]
set -euo pipefail

args=()
while getopts "b:r:l:c:q:t:" opt; do
  case $opt in
    b | r | l | c | t) args+=("-$opt" "$OPTARG") ;;
    q) args+=(-o "$OPTARG") ;;
    *) exit 2 ;;
  esac
done
exec "$(dirname "$0")/../scripts/bench" -p udp-udp "${args[@]}"
