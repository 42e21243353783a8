#!/bin/sh
# The strip that CPack runs on the packaged programs: also drops the
# compiler's version notes (.comment, .note), as Debian's own packages do.
exec strip --remove-section=.comment --remove-section=.note "$@"
