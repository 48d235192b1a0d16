# bash completion for quillvault                             -*- shell-script -*-

_quillvault()
{
    local cur prev words cword split
    # A URL stays one word: neither ":" nor "=" (-s) split words here as they
    # do for readline (COMP_WORDBREAKS).
    _init_completion -s -n : || return

    # The command is the first word that is neither an option nor the value
    # of --server, the one option that may stand before it.
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --server) ((i++)) ;;
            -*) ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done

    # Values of options: the fixed sets (in the order of the help, not
    # sorted), file names, or nothing for free text.
    local values=""
    case $command:$prev in
        create:-t | create:--content-type) values='markdown plaintext' ;;
        create:-e | create:--expires) values='0 1 3 7 30' ;;
        create:-m | create:--max-views) values='0 1 3 5' ;;
        create:-o | create:--output) values='text json' ;;
        create:-f | create:--file | view:-o | view:--output | \
            create:--password-file | view:--password-file | report:--password-file)
            _filedir
            # readline replaces only what follows the last ":" of the word.
            __ltrim_colon_completions "$cur"
            return
            ;;
        *:--server | create:-p | create:--password | view:-p | view:--password | \
            report:-r | report:--reason | report:-d | report:--description | \
            report:-e | report:--email | report:-p | report:--password | \
            delete:-t | delete:--token | contact:-n | contact:--name | \
            create:--clear-after | view:--clear-after | \
            contact:-e | contact:--email | contact:-s | contact:--subject | \
            contact:-m | contact:--message)
            return
            ;;
    esac
    if [[ $values ]]; then
        COMPREPLY=($(compgen -W "$values" -- "$cur"))
        compopt -o nosort 2>/dev/null
        return
    fi
    $split && return

    local options
    case $command in
        "")
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--server -h --help -V --version' -- "$cur"))
            else
                COMPREPLY=($(compgen -W 'create view report delete contact help' -- "$cur"))
            fi
            return
            ;;
        help)
            COMPREPLY=($(compgen -W 'create view report delete contact' -- "$cur"))
            return
            ;;
        create)
            options='-f --file -t --content-type -e --expires -m --max-views -p --password
                -o --output --password-file --copy --clear-after --qr'
            ;;
        view) options='-p --password -o --output --password-file --copy --clear-after' ;;
        report) options='-r --reason -d --description -e --email -p --password --password-file' ;;
        delete) options='-t --token' ;;
        contact) options='-n --name -e --email -s --subject -m --message' ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --server -h --help" -- "$cur"))
    fi
} &&
    complete -F _quillvault quillvault

# ex: filetype=sh
