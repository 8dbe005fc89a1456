#!/usr/bin/env bash
# imread, imfinfo and imformats on QVT files through the Octave package, as a
# user gets it: tools/package stages the package with this build's modules,
# pkg install -local puts it into a fresh HOME, and imformats_tests.m runs
# after pkg load.  First, the M-files that MATLAB users get are checked for
# syntax that only Octave knows.
#
#   imformats_test.sh OCTAVE_CLI MODULE_FOLDER TEST_FILES
set -euo pipefail
octave=$1
modules=$2
files=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(--no-gui --norc --no-history --quiet --no-window-system)

# Octave-only syntax outside strings and comments: # comments, !, !=,
# double-quoted strings, ++ and +=, endif and its kin, printf.  A quote
# opens a string after an operator, a bracket or a blank; elsewhere it
# transposes.  Test blocks (%!) are comments to MATLAB.
octave_only() {  # FILE...
    local file
    for file in "$@"; do
        sed -E -e "s/(^|[][ \t(){},;=&|~<>+*\/^:-])'([^']|'')*'/\1/g" -e 's/%.*//' "$file" |
            grep -nE '[!"#]|\+\+|\+=|-=|\*=|/=|(^|[^A-Za-z0-9_])(endif|endfor|endwhile|endfunction|endswitch|end_try_catch|unwind_protect|end_unwind_protect|printf|puts|fputs|fdisp)([^A-Za-z0-9_]|$)' |
            sed "s|^|$file:|" || true
    done
}
faults=$(octave_only "$root"/hosts/mex/*.m "$root"/hosts/mex/private/*.m "$root"/packaging/readqvk.m)
if [ -n "$faults" ]; then
    echo "Octave-only syntax in M-files that MATLAB runs (code as left without strings and comments):"
    echo "$faults"
    exit 1
fi
# The check itself finds what it looks for.
printf "x = a';\nif x != 2, disp(\"it's\"), endif\ny = 'a ## b'; # note\n" >"$work/faulty.m"
[ "$(octave_only "$work/faulty.m" | wc -l)" -eq 2 ] || { echo "the syntax check misses a fault"; exit 1; }

bash "$root/tools/package" --octave-tree "$work/tree" --prebuilt "$modules" >/dev/null
package=$(ls -d "$work"/tree/readqvk-*)
mkdir "$work/home"
HOME=$work/home "$octave" "${options[@]}" \
    --eval "try, pkg('install', '-local', '$package'), catch failure, disp(failure.message), exit(1), end" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; echo "pkg install failed"; exit 1; }
cd "$work"
HOME=$work/home QVT_TEST_FILES=$files "$octave" "${options[@]}" --path "$here" \
    --eval "pkg load readqvk; run_octave_tests('$here/imformats_tests.m')"
