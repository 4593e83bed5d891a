#!/usr/bin/env bash
# The folders' layers, bottom first, and a check that every include between
# two folders points down: a folder may include its own files and those of
# lower layers, never a higher layer and never a sibling of its own layer
# (tests/, fuzz/ and bench/ stand above everything and may use each other).
#
#   scripts/check-layers.sh          checks; lists every upward or sideways include
#   scripts/check-layers.sh --list   also lists every folder-to-folder include with its count
set -euo pipefail
cd "$(dirname "$0")/.."

# One line a layer; folders on one line share the layer.
LAYERS=(
    "boundary"        # host records, result codes, the kernel's interface and the filter's door to it
    "kernel examples" # our stand-in for the host's kernel library, behind that interface; the
                      # minimal host of docs/host.md, which sees the boundary alone
    "format"          # header, chunk headers, the frame cursor, in-place edits
    "decode"          # replaying frames onto the working picture
    "encode read"     # chunk writers; page loading and stamp reading
    "write"           # the save modes and page deletion
    "filter"          # the exports
    "host/edit"       # the edit path: the lock, the working copy and its commit, on the system alone
    "host"            # our stand-in for the host toolkit
    "tools"           # the command-line host
    "tests fuzz bench"
)
TOP="tests fuzz bench"

declare -A rank
for i in "${!LAYERS[@]}"; do
    for folder in ${LAYERS[$i]}; do rank[$folder]=$i; done
done

list=0
[[ ${1:-} == --list ]] && list=1

# Every quoted include with a folder in its path, as "from to". A folder
# with a layer of its own inside another (host/edit) is its own "from", and
# an include of one of its files goes "to" it.
edges=$(
    for from in "${!rank[@]}"; do
        [[ -d $from ]] || continue
        inner=()
        for other in "${!rank[@]}"; do
            [[ $other == "$from"/* ]] && inner+=("--exclude-dir=${other#"$from"/}")
        done
        grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/[^"]+"' "$from" \
            "${inner[@]}" --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' |
            sed -E 's/.*"([^"]+)".*/\1/' |
            while read -r included; do
                to=${included%%/*}
                two=$(cut -d/ -f1-2 <<<"$included")
                [[ -n ${rank[$two]+x} ]] && to=$two
                echo "$from $to"
            done
    done | sort | uniq -c
)

bad=0
while read -r count from to; do
    [[ -n ${count:-} ]] || continue
    if [[ -z ${rank[$to]+x} ]]; then
        echo "unknown folder: $from includes $to/... ($count); give it a layer in $0" >&2
        bad=1
        continue
    fi
    verdict=down
    if [[ $from == "$to" ]]; then
        verdict=own
    elif ((rank[$to] > rank[$from])); then
        verdict=UP
    elif ((rank[$to] == rank[$from])) && [[ " $TOP " != *" $from "* ]]; then
        verdict=SIDEWAYS
    fi
    ((list)) && printf '%-9s -> %-9s %4d  %s\n' "$from" "$to" "$count" "$verdict"
    if [[ $verdict == UP || $verdict == SIDEWAYS ]]; then
        ((list)) || printf '%s includes %s (%d): points %s\n' "$from" "$to" "$count" \
            "$(tr '[:upper:]' '[:lower:]' <<<"$verdict")" >&2
        shown=$(grep -rnE "#[[:space:]]*include[[:space:]]*\"$to/" "$from" || true)
        for other in "${!rank[@]}"; do
            [[ $other == "$to"/* ]] && shown=$(grep -vF "\"$other/" <<<"$shown" || true)
        done
        echo "$shown" >&2
        bad=1
    fi
done <<<"$edges"

if ((bad)); then
    echo "layers: includes that do not point down (the layers, bottom first, are in $0)" >&2
    exit 1
fi
echo "layers: every include between folders points down"
