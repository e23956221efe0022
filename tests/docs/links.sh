#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README and docs/ link each other and the tree by relative paths
# ("[docs/network.md](docs/network.md)", "![...](docs/posweb.png)"): every
# such link must name a file that is there. Links to other sites are left out.
#
#   links.sh SOURCE_DIR
set -euo pipefail
cd "$1"
status=0
for page in README.md docs/*.md; do
    folder=$(dirname "$page")
    while IFS= read -r target; do
        target=${target%%#*}
        [ -n "$target" ] || continue
        if [ ! -e "$folder/$target" ]; then
            echo "$page: the link to '$target' names no file" >&2
            status=1
        fi
    done < <(grep -o '](\([^)]*\))' "$page" | sed -e 's/^](//' -e 's/)$//' | grep -v '^[a-z]*:' || true)
done
[ $status -eq 0 ] && echo "every link of README.md and docs/ names a file that is there"
exit $status
