#!/bin/sh
# Pipes requests into dovrel and keeps only the context blocks of its replies.
#
#   examples/pipe.sh [DOVREL]
dovrel=${1:-dovrel}
printf '%s\n' '/clear' 'cpu is spiking on tesmo-essential' |
  "$dovrel" 2>/dev/null |
  sed -n '/<<<FINAL_CTX_START>>>/,/<<<FINAL_CTX_END>>>/p'
