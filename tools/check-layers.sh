#!/usr/bin/env bash
# Fails on any include in src/ that runs up the layers of the engine, on an
# include that is not written relative to src/, and on R's headers outside
# host/. The table below is the one statement of what each folder may
# include; ARCHITECTURE.md (beside SRC) shows the same table, and the check
# fails when the two differ.
# Usage: tools/check-layers.sh [SRC]   (default: src)
set -uo pipefail

src=${1:-src}

# Folder -> the folders its files may include (itself always allowed).
# Layers from the bottom: core; context; data; terms and history (peers);
# model; builder and engine (peers); host.
declare -A allowed=(
    [core]=""
    [context]="core"
    [data]="core context"
    [terms]="core context data"
    [history]="core context data"
    [model]="core context data terms history"
    [builder]="core context data terms history model"
    [engine]="core context data terms history model"
    [host]="core context data terms history model builder engine"
)

failures=0
fail() {
    echo "check-layers: $*" >&2
    failures=$((failures + 1))
}

while IFS= read -r file; do
    rel=${file#"$src"/}
    folder=${rel%%/*}
    if [ "$folder" = "$rel" ]; then
        fail "$file: a source directly in $src/; sources live in one of its folders"
        continue
    fi
    if [ -z "${allowed[$folder]+set}" ]; then
        fail "$file: folder $folder/ is not in the layer table of tools/check-layers.sh"
        continue
    fi
    while IFS=: read -r line text; do
        if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]]; then
            target=${BASH_REMATCH[1]}
            to=${target%%/*}
            if [ "$to" = "$target" ]; then
                fail "$file:$line: \"$target\" is not relative to $src/ (write \"$folder/$target\")"
            elif [ "$to" != "$folder" ] && [[ " ${allowed[$folder]} " != *" $to "* ]]; then
                fail "$file:$line: $folder/ may not include $target" \
                     "(it may include ${allowed[$folder]:-nothing but itself}${allowed[$folder]:+ and itself})"
            fi
        elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(R\.h|Rinternals\.h|Rdefines\.h|Rmath\.h|Rembedded\.h|Rinterface\.h|R_ext/[^\>]*)\> ]] &&
            [ "$folder" != host ]; then
            fail "$file:$line: <${BASH_REMATCH[1]}> outside host/, the only folder that sees R"
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) | sort)

# ARCHITECTURE.md shows the same table; the two must not drift apart.
architecture="$(dirname "$src")/ARCHITECTURE.md"
if [ -f "$architecture" ]; then
    for folder in "${!allowed[@]}"; do
        row=$(grep -m 1 "^| \`$folder/\` |" "$architecture")
        if [ -z "$row" ]; then
            fail "$architecture: no row for $folder/ in the table of the layers"
            continue
        fi
        shown=$(awk -F'|' '{ print $(NF - 1) }' <<< "$row" | tr -d '`' | sed 's/(nothing else)//')
        if [ "$(tr ' ' '\n' <<< "$shown" | sort | xargs)" != \
             "$(tr ' ' '\n' <<< "${allowed[$folder]}" | sort | xargs)" ]; then
            fail "$architecture: $folder/ may include \"$(xargs <<< "$shown")\" there," \
                 "\"${allowed[$folder]}\" in the table of tools/check-layers.sh"
        fi
    done
fi

if [ "$failures" -gt 0 ]; then
    echo "check-layers: $failures problem(s): an include that breaks the layers, or a table out of step" >&2
    exit 1
fi
echo "check-layers: every include in $src/ keeps to the layers of the table"
