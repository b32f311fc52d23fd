# bash completion for vornax                                    -*- shell-script -*-
#
# Completes the command words, the global options before the first command,
# each command's options after it (and none once its positional words have
# begun, where the program reads no more options), file names for the options
# that take one, and interface names for -a. Installed as share/bash-completion/completions/vornax; it can also be
# sourced by hand. Needs nothing beyond bash itself.

_vornax_commands='api ciphers get latency put server traceroute'
_vornax_global_options='-color -cpu -cpuprofile -debug -log -memprofile -self -test -tick -timeout -verbose -version'

# The options of command $1 (the global ones for an empty $1), in _vornax_list.
_vornax_options() {
  case $1 in
    '') _vornax_list=$_vornax_global_options ;;
    get) _vornax_list='-4 -6 -a -h2c -http11 -k -n -self -t -u -url -w' ;;
    put) _vornax_list='-4 -6 -a -ct -h2c -http11 -k -n -self -size -t -u -url -w' ;;
    server) _vornax_list='-4 -6 -a -api -cert -d -dir -h2c -key -n -p -s -self -t' ;;
    api) _vornax_list='-4 -6 -a -cert -key -p -self' ;;
    ciphers) _vornax_list='-w' ;;
    *) _vornax_list='' ;;
  esac
}

# Succeeds when option $2 (one or two dashes) of command $1 takes a value.
_vornax_takes_value() {
  local opt=${2#-}
  opt=-${opt#-}
  case $1:$opt in
    :-cpuprofile | :-log | :-memprofile | :-tick | :-timeout) return 0 ;;
    get:-a | get:-n | get:-t | get:-u | get:-url | get:-w) return 0 ;;
    put:-a | put:-ct | put:-n | put:-size | put:-t | put:-u | put:-url | put:-w) return 0 ;;
    server:-a | server:-cert | server:-d | server:-dir | server:-key | server:-n | server:-p | server:-s | server:-t) return 0 ;;
    api:-a | api:-cert | api:-key | api:-p) return 0 ;;
    ciphers:-w) return 0 ;;
  esac
  return 1
}

# Sets _vornax_found to the command that word $1 names in full or by a unique
# prefix, as the program reads it; fails for any other word.
_vornax_command() {
  local c n=0
  _vornax_found=
  [[ -n $1 ]] || return 1
  for c in $_vornax_commands; do
    if [[ $c == "$1" ]]; then
      _vornax_found=$c
      return 0
    fi
    if [[ $c == "$1"* ]]; then
      _vornax_found=$c
      ((n++))
    fi
  done
  ((n == 1)) || { _vornax_found=; return 1; }
}

# Sets _vornax_count to the number of positional words command $1 reads
# after its options: the URL unless -url gave it ($2 set), and for put the
# size unless -size gave it ($3 set).
_vornax_positionals() {
  case $1 in
    get) _vornax_count=$((${#2} ? 0 : 1)) ;;
    put) _vornax_count=$((${#2} ? 0 : 1)); ((${#3})) || ((_vornax_count++)) ;;
    ciphers) _vornax_count=1 ;;
    *) _vornax_count=0 ;;
  esac
}

# Completes the value of option $1 of command $3 from the text $2, each match
# prefixed by $4.
_vornax_value() {
  local opt=${1#-} kind=
  opt=-${opt#-}
  case $3:$opt in
    *:-cert | *:-key | *:-log | *:-cpuprofile | *:-memprofile) kind=-f ;;
    *:-dir) kind=-d ;;
    get:-a | put:-a | server:-a | api:-a) kind=interface ;;
  esac
  COMPREPLY=()
  [[ -n $kind ]] || return 0
  local IFS=$'\n' f
  if [[ $kind == interface ]]; then
    # The local interfaces, which -a takes beside addresses and host names.
    local names=
    for f in /sys/class/net/*; do [[ -e $f ]] && names+=${f##*/}$'\n'; done
    for f in $(compgen -W "$names" -- "$2"); do COMPREPLY+=("$4$f"); done
    return 0
  fi
  compopt -o filenames 2>/dev/null
  for f in $(compgen "$kind" -- "$2"); do COMPREPLY+=("$4$f"); done
}

_vornax() {
  local cword=$COMP_CWORD
  local -a words=("${COMP_WORDS[@]}")
  local cur=${words[cword]}
  COMPREPLY=()

  # The words before the cursor, read as the program reads them: global
  # options, then each command with its options and the positional words it
  # takes after them; the word after those must be the next command. A value
  # may follow its option as the next word or after "=", which bash splits
  # into a word of its own. cmd is "?" after a word that is not a command.
  local cmd= w i=1 valopt= valtext=$cur name
  local options=1 pending=0 url= size=
  while ((i < cword)); do
    w=${words[i]}
    if ((options)) && [[ $w == -?* ]]; then
      if [[ $w == -- ]]; then
        options=0
        _vornax_positionals "$cmd" "$url" "$size"
        pending=$_vornax_count
        ((i++))
        continue
      fi
      name=${w#-}
      name=-${name#-}
      name=${name%%=*}
      [[ $cmd:$name == get:-url || $cmd:$name == put:-url ]] && url=1
      [[ $cmd:$name == put:-size ]] && size=1
      if [[ ${words[i + 1]} == = ]]; then
        if ((i + 1 == cword)); then
          valopt=$w valtext=
        elif ((i + 2 == cword)); then
          valopt=$w
        fi
        ((i += 3))
        continue
      fi
      if [[ $w != *=* ]] && _vornax_takes_value "$cmd" "$w"; then
        ((i + 1 == cword)) && valopt=$w
        ((i += 2))
        continue
      fi
      ((i++))
      continue
    fi
    if ((options)); then
      # The first word that is not an option ends the options.
      options=0
      _vornax_positionals "$cmd" "$url" "$size"
      pending=$_vornax_count
    fi
    if ((pending > 0)); then
      ((pending--))
    elif _vornax_command "$w"; then
      cmd=$_vornax_found options=1 url= size=
    else
      cmd='?' pending=0
    fi
    ((i++))
  done

  if [[ -n $valopt ]]; then
    _vornax_takes_value "$cmd" "$valopt" && _vornax_value "$valopt" "$valtext" "$cmd" ""
    return 0
  fi
  [[ $cmd == '?' ]] && return 0
  if ((options)); then
    # "-opt=value" left whole when "=" does not break words.
    if [[ $cur == -?*=* ]]; then
      _vornax_takes_value "$cmd" "${cur%%=*}" && _vornax_value "${cur%%=*}" "${cur#*=}" "$cmd" "${cur%%=*}="
      return 0
    fi
    if [[ $cur == -* ]]; then
      _vornax_options "$cmd"
      local list=$_vornax_list
      [[ $cur == --* ]] && list=$(printf -- '-%s ' $list)
      COMPREPLY=($(compgen -W "$list" -- "$cur"))
      return 0
    fi
    _vornax_positionals "$cmd" "$url" "$size"
    pending=$_vornax_count
  fi
  # A positional word (a URL, a size, a target) has nothing to offer; any
  # other word is a command.
  ((pending > 0)) && return 0
  [[ $cur == -* ]] && return 0
  COMPREPLY=($(compgen -W "$_vornax_commands" -- "$cur"))
  return 0
}

complete -F _vornax vornax
