# bash completion for asset-bundle(1)
_asset_bundle() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur="${COMP_WORDS[COMP_CWORD]}"
        prev="${COMP_WORDS[COMP_CWORD - 1]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="active-dir active-version check status watch help"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
        active-dir | active-version | check | status | watch | help)
            command="${words[i]}"
            break
            ;;
        esac
    done

    # "--name=VALUE": the shell splits the word at "=".
    if [[ "$cur" == "=" ]]; then
        cur=""
    elif [[ "$prev" == "=" && $cword -ge 2 ]]; then
        prev="${words[cword - 2]}"
    fi

    case "$prev" in
    --activate)
        COMPREPLY=($(compgen -W "0 1 2 defer" -- "$cur"))
        return
        ;;
    --asset-path)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --timeout | --defer-seconds | --opaque | --content-version)
        return
        ;;
    esac

    local options
    case "$command" in
    "")
        COMPREPLY=($(compgen -W "$commands --json --help --version" -- "$cur"))
        return
        ;;
    help)
        COMPREPLY=($(compgen -W "active-dir active-version check status watch" -- "$cur"))
        return
        ;;
    active-dir | active-version) options="--json --help --version" ;;
    check) options="--timeout --json --help --version" ;;
    status) options="--follow --json --help --version" ;;
    watch)
        options="--content-version --asset-path --opaque --activate --defer-seconds --once --json"
        options+=" --help --version"
        ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ "$command" != check ]]; then
        # The first operand is a bundle name: those in the storage areas.
        local names
        names="$(ls /var/VodeviviVevazoda/VELKO/asset_bundle /var/asset_bundle 2>/dev/null)"
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
    fi
}
complete -F _asset_bundle asset-bundle
