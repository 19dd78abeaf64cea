#!/bin/sh
# Copies the icons listed in icons.txt, and the set's licence, from the pinned lucide-static
# package into this folder. Run by hand when the list or the version changes; the build only
# reads the copies (a plain `make run` never fetches anything).
set -eu
version=1.87.0
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "lucide-static@$version" >/dev/null && tar xzf "lucide-static-$version.tgz")
cp "$work/package/LICENSE" "$here/LICENSE"
grep -v '^#' "$here/icons.txt" | while read -r name file; do
  [ -n "$name" ] || continue
  if [ ! -f "$work/package/icons/$file.svg" ]; then
    echo "lucide-static $version has no icons/$file.svg (for $name)" >&2
    exit 1
  fi
  cp "$work/package/icons/$file.svg" "$here/$file.svg"
done
echo "lucide-static $version" > "$here/VERSION"
