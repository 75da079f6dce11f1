#!/bin/sh
# Prints the path of a working CPython interpreter of the version asked for.
#
#   sh tools/find_python.sh [3.12|3.13]      (default 3.12)
#
# PYTHON312 or PYTHON313 names the interpreter to use for that version; when it
# is set it must work, or this fails. Otherwise the interpreter is looked for on
# PATH, then under pyenv (newest patch release first), then in /usr/local/bin and
# /usr/bin. A free-threaded build does not count: the wheels are for the
# standard one.
version=${1:-3.12}
case "$version" in
    3.12|3.13) ;;
    *) echo "error: Python $version is not supported (3.12 or 3.13)" >&2; exit 1 ;;
esac
var=PYTHON$(echo "$version" | tr -d .)
eval "chosen=\${$var:-}"

works() {
    "$1" -c "
import sys, sysconfig
assert sys.implementation.name == 'cpython'
assert '%d.%d' % sys.version_info[:2] == '$version'
assert not sysconfig.get_config_var('Py_GIL_DISABLED')" >/dev/null 2>&1
}

say() {
    command -v "$1" 2>/dev/null || echo "$1"
    exit 0
}

if [ -n "$chosen" ]; then
    works "$chosen" && say "$chosen"
    echo "error: $var=$chosen is not a working CPython $version interpreter" >&2
    exit 1
fi

pyenv_root=$(command -v pyenv >/dev/null 2>&1 && pyenv root)
for candidate in "python$version" \
    $( (ls -d "${pyenv_root:-/nonexistent}"/versions/"$version".*/bin/python"$version" \
           /root/.pyenv/versions/"$version".*/bin/python"$version" 2>/dev/null) | sort -rV -u) \
    "/usr/local/bin/python$version" "/usr/bin/python$version"; do
    works "$candidate" && say "$candidate"
done
echo "error: no CPython $version interpreter found (set $var=/path/to/python$version)" >&2
exit 1
