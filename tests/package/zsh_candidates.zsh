#!/usr/bin/zsh -f
# Prints, one a line, the candidates that zsh's completion system offers for
# a partial command line:
#     zsh_candidates.zsh COMPLETION_DIR 'quillvault create -' [DUMP_FILE]
# With DUMP_FILE, compinit keeps its dump there (made by the first run), which
# spares later runs the scan of every completion function.
# An interactive zsh runs on a pseudo-terminal (zpty); its compadd is wrapped
# to print every match it adds, between two marker lines.
zmodload zsh/zpty || exit 1

completion_dir=$1
line=$2
if [[ -n $3 ]]; then
  compinit_options="-C -d ${(q)3}"
else
  compinit_options=-D
fi

zpty quillvault_zsh zsh -f -i
zpty -w quillvault_zsh "fpath=(${(q)completion_dir} \$fpath); autoload -Uz compinit; compinit -u $compinit_options"
zpty -w quillvault_zsh 'PROMPT=; RPROMPT=; unsetopt zle_bracketed_paste 2>/dev/null'
zpty -w quillvault_zsh 'zstyle ":completion:*" list-grouped false; zstyle ":completion:*" insert-tab false'
zpty -w quillvault_zsh 'zstyle ":completion:*" menu no; zstyle ":completion:*" list-prompt ""; LISTMAX=100000'
zpty -w quillvault_zsh 'candidates_begin() { print -r -- "<<cand""idates>>" }'
zpty -w quillvault_zsh 'candidates_end() { print -r -- "<<e""nd>>"; exit }'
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
  [[ $output == *'<<end>>'* ]] && break
done
zpty -d quillvault_zsh

for entry in ${(f)output}; do
  entry=${entry%$'\r'}
  [[ $entry == candidate:* ]] && print -r -- ${entry#candidate:}
done
exit 0
