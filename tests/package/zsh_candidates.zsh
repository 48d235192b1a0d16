#!/usr/bin/zsh -f
# Prints, one a line, the candidates that zsh's completion system offers for
# a partial command line, in the order of zsh's listing of them:
#     zsh_candidates.zsh COMPLETION_DIR 'quillvault create -' [DUMP_FILE]
# With DUMP_FILE, compinit keeps its dump there (made by the first run), which
# spares later runs the scan of every completion function.
# An interactive zsh runs on a pseudo-terminal (zpty); its compadd is wrapped
# to print every match it adds, and the listing that zsh then shows, one row
# after the other (LIST_ROWS_FIRST), gives their order. A single match is
# inserted instead of listed.
zmodload zsh/zpty || exit 1
setopt extended_glob

completion_dir=$1
line=$2
if [[ -n $3 ]]; then
  compinit_options="-C -d ${(q)3}"
else
  compinit_options=-D
fi

zpty quillvault_zsh zsh -f -i
zpty -w quillvault_zsh "fpath=(${(q)completion_dir} \$fpath); autoload -Uz compinit; compinit -u $compinit_options"
# The prompt marks where the listing ends: zsh prints it again below the list.
zpty -w quillvault_zsh 'PROMPT="<<pro""mpt>>"; RPROMPT=; unsetopt zle_bracketed_paste 2>/dev/null'
zpty -w quillvault_zsh 'setopt list_rows_first; unsetopt always_last_prompt list_ambiguous'
zpty -w quillvault_zsh 'zstyle ":completion:*" list-grouped false; zstyle ":completion:*" insert-tab false'
zpty -w quillvault_zsh 'zstyle ":completion:*" menu no; LISTMAX=100000'
zpty -w quillvault_zsh 'candidates_begin() { print -r -- "<<cand""idates>>" }'
zpty -w quillvault_zsh 'candidates_end() { print -r -- "<<lis""ting>>" }'
zpty -w quillvault_zsh 'compprefuncs=(candidates_begin); comppostfuncs=(candidates_end)'
zpty -w quillvault_zsh 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits
  builtin compadd -A hits "$@"
  (( $#hits )) || return 1
  print -rl -- "cand""idate:"${^hits}
  builtin compadd "$@"
}'
zpty -w quillvault_zsh 'bindkey "^I" complete-word'
zpty -n -w quillvault_zsh "$line"$'\t'

output=""
while zpty -r quillvault_zsh chunk; do
  output+=$chunk
  [[ $output == *'<<listing>>'* ]] && break
done
# zle reads the rest of the input once the completion is done (written
# earlier, the terminal's line editing would take the ^U).
zpty -w quillvault_zsh $'\C-uprint -r -- "<<e""nd>>"; exit'
while zpty -r quillvault_zsh chunk; do
  output+=$chunk
  [[ $output == *'<<end>>'* ]] && break
done
zpty -d quillvault_zsh

local -a candidates listed
local entry
for entry in ${(f)${${output#*'<<candidates>>'}%%'<<listing>>'*}}; do
  entry=${entry%$'\r'}
  [[ $entry == candidate:* ]] && candidates+=(${entry#candidate:})
done
# The listing without the terminal's control sequences: a row holds either
# one match and its description after " -- ", or matches in columns.
local listing=${${output#*'<<listing>>'}%%'<<prompt>>'*}
listing=${listing//$'\e'\[[0-9;?]#[A-Za-z]/}
listing=${listing//[$'\a\r']/}
for entry in ${(f)listing}; do
  if [[ $entry == *' -- '* ]]; then
    listed+=(${=entry%% -- *})
  else
    listed+=(${=entry})
  fi
done
# The matches in the listing's order (a directory listed with its "/"), then
# any that it does not show.
local match
for entry in $listed; do
  for match in $candidates; do
    if [[ $entry == "$match" || $entry == "$match/" ]]; then
      print -r -- $match
      candidates[(ie)$match]=()
      break
    fi
  done
done
(( $#candidates )) && print -rl -- $candidates
exit 0
