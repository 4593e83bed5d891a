#!/usr/bin/env bash
# flic's man page against flic's help: the synopsis holds the usage line of
# `flic --help` and every command's; OPTIONS tags every option of
# `flic --help`; each command of `flic --help` has its section, which gives
# the command's usage line and tags every option of `flic help COMMAND`;
# and no section names a command that flic does not have. Where groff is
# installed, the page also formats without a warning.
#
#   man_page_test.sh FLIC PAGE.1
set -euo pipefail
flic=$1 page=$2
fail()
{
    echo "FAIL: $*" >&2
    status=1
}
status=0

# The page as text: fonts and escapes dropped.
plain=$(sed -e 's/\\f[BIR]//g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g' "$page")
# section HEADING: the lines under ".SH HEADING" or ".SS HEADING" up to the
# next heading of either kind.
section()
{
    awk -v h="$1" '/^\.S[HS] / { on = ($0 == ".SH " h || $0 == ".SS " h); next } on' <<<"$plain"
}
# options: the option names of a help text's Options block, one a line.
options()
{
    awk '/^Options:$/ { on = 1; next } on && /^  -/ { print } on && !/^  / { on = 0 }' |
        sed -E 's/^  //; s/   +.*//' | grep -oE -- '--?[A-Za-z][A-Za-z-]*'
}
# tags: the option names of a section's tagged paragraphs.
tags()
{
    awk 'prev == ".TP" { print } { prev = $0 }' | grep -oE -- '--?[A-Za-z][A-Za-z-]*'
}
same()
{
    diff <(sort <<<"$2") <(sort <<<"$3") >/dev/null || fail "$1: help has $(echo $2), the page $(echo $3)"
}

help=$("$flic" --help)
commands=$(awk '/^Commands:$/ { on = 1; next } on && /^  flic / { print $2 } on && !/^  / { on = 0 }' <<<"$help")
[[ -n $commands ]] || fail "no commands in flic --help"

synopsis=$(section SYNOPSIS)
usage=$(sed -n '1s/^usage: //p' <<<"$help")
grep -qxF -- "$usage" <<<"$synopsis" || fail "SYNOPSIS lacks '$usage'"
while read -r line; do
    grep -qxF -- "$line" <<<"$synopsis" || fail "SYNOPSIS lacks '$line'"
done < <(awk '/^Commands:$/ { on = 1; next } on && /^  / { sub(/^  /, ""); print } on && !/^  / { on = 0 }' <<<"$help")
same OPTIONS "$(options <<<"$help")" "$(section OPTIONS | tags)"

for c in $commands; do
    [[ $c == help ]] && continue
    text=$("$flic" help "$c")
    body=$(section "$c")
    [[ -n $body ]] || { fail "no section for $c"; continue; }
    usage=$(sed -n '1s/^usage: //p' <<<"$text")
    grep -qxF -- ".B $usage" <<<"$body" || fail "$c: no line '$usage'"
    same "$c" "$(options <<<"$text")" "$(tags <<<"$body")"
done
for s in $(sed -n 's/^\.SS //p' "$page"); do
    grep -qx -- "$s" <<<"$commands" || fail "a section for '$s', which flic does not have"
done

if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff: $warnings"
fi
exit $status
