#!/bin/sh
# Example module for the user guide: answers with the text of the call in
# capitals. The request arrives as one JSON object on standard input; this
# script only needs the first entry of its "args" array.
request=$(cat)
text=$(printf '%s' "$request" | sed -n 's/.*"args":\["\([^"]*\)".*/\1/p')
printf '%s' "$text" | tr 'a-z' 'A-Z'
