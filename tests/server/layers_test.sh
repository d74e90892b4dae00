#!/usr/bin/env bash
# The server's folders are layers, each above those before it:
#   base < storage < status < sources < core < main.cpp
# A file may include the headers of its own layer and of the layers below,
# never of one above. Fails, naming each include that runs the wrong way.
#
#   tests/server/layers_test.sh SERVER_DIR
set -euo pipefail
server=${1:?usage: layers_test.sh SERVER_DIR}
layers=(base storage status sources core)
rank_of() {
    local i
    for i in "${!layers[@]}"; do
        [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }
    done
    echo -1
}
wrong=0
for layer in "${layers[@]}"; do
    own=$(rank_of "$layer")
    [[ -d "$server/$layer" ]] || { echo "no folder $server/$layer"; exit 1; }
    while IFS=: read -r file line text; do
        included=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$text")
        rank=$(rank_of "$included")
        if ((rank > own)); then
            echo "$file:$line: $layer includes $included, a higher layer: $text"
            wrong=1
        fi
    done < <(grep -Hn -E '^#include "[a-z_]+/' "$server/$layer"/*.h "$server/$layer"/*.cpp || true)
done
# Every file of the server is in one of the layers, but main.cpp.
for file in "$server"/*.cpp "$server"/*.h; do
    [[ -e $file && $(basename "$file") != main.cpp ]] || continue
    echo "$file: outside the layers"
    wrong=1
done
((wrong == 0)) && echo "every include of $server runs down the layers ${layers[*]}"
exit "$wrong"
