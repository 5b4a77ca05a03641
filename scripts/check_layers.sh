#!/usr/bin/env bash
# Fails when a source or header of the library includes a header of a higher
# layer. Layers, lowest first: core symmetric publickey certmodel keystore
# certservices messages appservices. tests/, bench/, fuzz/ and java/ are outside
# the rule. Usage: check_layers.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
layers=(core symmetric publickey certmodel keystore certservices messages appservices)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
bad=0
for dir in "${layers[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}; rest=${hit#*:}; line=${rest%%:*}; text=${rest#*:}
    inc=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    top=${inc%%/*}
    [ "$top" != "$inc" ] || continue            # a file beside it
    [ -n "${rank[$top]+x}" ] || continue          # not a layer (a system or test path)
    if [ "${rank[$top]}" -gt "${rank[$dir]}" ]; then
      echo "$file:$line: $dir/ includes $inc from the higher layer $top/"
      bad=1
    fi
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.inc' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" || true)
done
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "layers: every include points down"
