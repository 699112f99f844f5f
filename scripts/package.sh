#!/usr/bin/env bash
# Builds the Debian packages korvantis-service_<version>_amd64.deb and
# korvantis-console_<version>_amd64.deb from a release build with Debian's hardening flags
# (build/package), puts them in build/deb/ and prints their paths.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/package"
out="$root/build/deb"

bash "$root/scripts/setup.sh"
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
eval "$(dpkg-buildflags --export=sh)"
# CMake reads CXXFLAGS and LDFLAGS but not CPPFLAGS (_FORTIFY_SOURCE).
export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_TESTS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target KORVANTISVC Korvantis_testapp korvantis_unit \
  korvantis-service_changelog korvantis-console_changelog
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$out"
for package in korvantis-service korvantis-console; do
  deb=$(ls "$build/${package}_"*_amd64.deb)
  cp "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
