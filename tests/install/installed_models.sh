#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs the installed hemlat from another directory:
# ONNX Runtime must resolve to the copy inside the prefix, and `hemlat models` must print what the
# build tree's binary prints.
#   installed_models.sh CMAKE BUILD_DIR BUILT_BINARY
set -euo pipefail
cmake=$1 build=$2 built=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

installed="$prefix/bin/hemlat"
[ -x "$installed" ] || { echo "no executable $installed" >&2; exit 1; }

ort=$(env -u LD_LIBRARY_PATH ldd "$installed" | grep 'libonnxruntime' || true)
case "$ort" in
  *"=> $prefix/"*) ;;
  *) echo "libonnxruntime does not resolve inside $prefix: ${ort:-not listed}" >&2; exit 1 ;;
esac

want=$("$built" models)
got=$(cd / && env -u LD_LIBRARY_PATH "$installed" models)
if [ "$got" != "$want" ]; then
  printf 'installed hemlat models printed:\n%s\nwanted:\n%s\n' "$got" "$want" >&2
  exit 1
fi
