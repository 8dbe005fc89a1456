# Helpers that the scripts under tools/ share.  Source it, after cd-ing to
# the root of the tree:  . "$(dirname "$0")/lib.sh"

# settings KIND: the values of one kind of line of build_settings.txt, one
# a line ("reader", "gateway", "include", "define", "flag").
settings() {
    awk -v kind="$1" '$1 == kind { print $2 }' "${QVT_ROOT:-.}/build_settings.txt"
}

# modules: the MEX entries of build_settings.txt, "NAME FOLDER SOURCE" a line.
modules() {
    awk '$1 == "module" { print $2, $3, $4 }' "${QVT_ROOT:-.}/build_settings.txt"
}

# project_version: x.y.z of project(readqvk VERSION x.y.z ...), or nothing.
project_version() {
    sed -n 's/^project(readqvk VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "${QVT_ROOT:-.}/CMakeLists.txt"
}
