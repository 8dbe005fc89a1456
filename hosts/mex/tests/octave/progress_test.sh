#!/usr/bin/env bash
# readqvt's progress line by the way Octave runs: none for a script file, for
# commands piped on stdin, nor for --eval, whose output goes to a log; the
# line for a person at a terminal (a pseudo-terminal made by script(1)).
#
#   progress_test.sh OCTAVE_CLI MODULE_FOLDER FILE
set -euo pipefail
octave=$1
modules=$2
file=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(--no-gui --norc --no-history --quiet --no-window-system)
# 25 files: more than the 20 from which an interactive session shows progress.
commands="addpath('$modules'); s = readqvt(repmat({'$file'}, 1, 25)); printf('read %d\n', numel(s));"
failed=0

check() {  # HOW LOG WANT_PROGRESS
    local shown=no
    grep -q 'readqvt: 25 of 25 files' "$2" && shown=yes
    if ! grep -q 'read 25' "$2" || [ "$shown" != "$3" ]; then
        echo "FAILED: $1: progress shown: $shown, wanted: $3"
        cat "$2"
        failed=1
    else
        echo "ok: $1: progress shown: $shown"
    fi
}

printf '%s\n' "$commands" >"$work/script.m"
"$octave" "${options[@]}" "$work/script.m" >"$work/script.log" 2>&1 </dev/null
check "octave-cli script.m" "$work/script.log" no

printf '%s\n' "$commands" | "$octave" "${options[@]}" >"$work/piped.log" 2>&1
check "commands piped on stdin" "$work/piped.log" no

"$octave" "${options[@]}" --eval "$commands" >"$work/eval.log" 2>&1 </dev/null
check "octave-cli --eval" "$work/eval.log" no

# script(1) gives Octave a terminal on stdin and stdout, and types the
# commands into it.
if command -v script >/dev/null 2>&1; then
    printf '%s\nexit\n' "$commands" |
        script -qec "$octave ${options[*]}" /dev/null >"$work/terminal.log" 2>&1 || true
    check "commands typed at a terminal" "$work/terminal.log" yes
fi
exit "$failed"
