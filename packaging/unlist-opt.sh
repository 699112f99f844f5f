#!/bin/sh
# Archives the files of a Debian package made by CPack again without the entry of /opt itself;
# the rest, its order, modes, times and control part stay as they were. See UnlistOpt.cmake.
set -eu
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ "$(ar t "$deb" | tr '\n' ' ')" != "debian-binary control.tar.gz data.tar.gz " ]; then
    echo "$deb: expected the members debian-binary, control.tar.gz and data.tar.gz" >&2
    exit 1
fi
ar x "$deb"
mkdir files
tar -C files -xpzf data.tar.gz
(cd files && find . -mindepth 1 ! -path ./opt | LC_ALL=C sort) > entries
tar -C files --no-recursion --owner=root:0 --group=root:0 -cf data.tar -T entries
gzip -9n -c data.tar > data.tar.gz
rm -f rebuilt.deb
ar rcD rebuilt.deb debian-binary control.tar.gz data.tar.gz
mv rebuilt.deb "$deb"
