#!/usr/bin/env bash
# Writes flic's man page from the program's own help, so that the page says
# what `flic --help` says: its usage line is the synopsis (with every
# command's), its options and exit status the sections of those names, and
# `flic help COMMAND` the section of each command.
#
#   scripts/man-page.sh FLIC OUT.1
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 FLIC OUT.1" >&2; exit 2; }
flic=$1
out=$2
mkdir -p "$(dirname "$out")"

help=$("$flic" --help)
version=$("$flic" --version)
commands=$(awk '/^Commands:/ { on = 1; next } on && /^  flic / { print $2 } on && !/^  / { on = 0 }' \
    <<<"$help" | grep -vx help)

# roff from one help text. Lines are escaped (backslashes, hyphens, a
# leading dot or quote); "usage: X" becomes a bold X (or the SYNOPSIS with
# top=1); a block under "Options:" becomes one tagged paragraph an option,
# its continuation lines joined; the block under "Commands:" keeps its
# lines; a blank line starts a paragraph; with top=1 the paragraph that
# starts "Exit status:" becomes EXIT STATUS.
to_roff()
{
    awk -v top="$1" '
    function esc(s) {
        gsub(/\\/, "\\e", s)
        gsub(/-/, "\\-", s)
        if (s ~ /^[.\047]/) s = "\\&" s
        return s
    }
    function bold_names(s,   out, w, n, i) {
        n = split(s, w, / /)
        out = ""
        for (i = 1; i <= n; i++) {
            if (index(w[i], "\\-") == 1) {
                sub(/,$/, "\\fR,", w[i]) || (w[i] = w[i] "\\fR")
                w[i] = "\\fB" w[i]
            }
            out = out (i > 1 ? " " : "") w[i]
        }
        return out
    }
    /^usage: / {
        line = esc(substr($0, 8))
        if (top) { print ".SH SYNOPSIS"; print ".nf"; print line; synopsis = 1; block = "synopsis" }
        else { print ".PP"; print ".B " line }
        next
    }
    block == "synopsis" && /^$/ { next }
    /^Commands:$/ { block = "commands"; next }
    /^Options:$/ {
        block = "options"
        if (top) print ".SH OPTIONS"; else { print ".PP"; print "Options:" }
        next
    }
    block == "commands" && /^  / { sub(/^  /, ""); print esc($0); next }
    block == "commands" {
        block = ""
        if (synopsis) {
            print ".fi"
            synopsis = 0
            print ".SH DESCRIPTION"
            print "\\fBflic\\fR describes, checks and exports FLIC animations (FLI and FLC) and"
            print "makes and edits FLC files through the filter library. COMMANDS below"
            print "describes each command, as \\fBflic help\\fR \\fICOMMAND\\fR does."
        }
    }
    block == "options" && /^  -/ {
        s = substr($0, 3)
        split(s, parts, /   */)
        text = substr(s, length(parts[1]) + 1)
        sub(/^ +/, "", text)
        print ".TP"
        print bold_names(esc(parts[1]))
        print esc(text)
        next
    }
    block == "options" && /^   / { sub(/^ +/, ""); print esc($0); next }
    block == "options" { block = "" }
    /^$/ { print ".PP"; next }
    top && /^Exit status: / { print ".SH \"EXIT STATUS\""; sub(/^Exit status: /, "") }
    { print esc($0) }
    '
}

{
    echo ".TH FLIC 1 \"\" \"$version\" \"User Commands\""
    echo ".SH NAME"
    echo "flic \\- describe, check, export, make and edit FLIC animations"
    to_roff 1 <<<"$help"
    echo ".SH COMMANDS"
    for c in $commands; do
        echo ".SS $c"
        "$flic" help "$c" | to_roff 0
    done
    echo ".SH ENVIRONMENT"
    echo ".TP"
    echo ".B FLIC_FILTER"
    echo "the filter library to load when \\fB\\-\\-filter\\fR is not given"
} | awk '
    # One paragraph break where several meet, none right before a heading.
    $0 == ".PP" { pending = 1; next }
    pending && !/^\.(SH|SS|TP|PP)( |$)/ { print ".PP" }
    { pending = 0; print }
' >"$out.tmp"
mv "$out.tmp" "$out"
