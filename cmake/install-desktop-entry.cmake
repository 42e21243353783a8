# Installs the launcher's desktop entry with the launcher's full path under
# the prefix chosen at install time (which need not be on the PATH). Run by
# `cmake --install` with TOVELMARK_DESKTOP_TEMPLATE, TOVELMARK_BINDIR,
# TOVELMARK_DATADIR and TOVELMARK_STAGE set.
if(IS_ABSOLUTE "${TOVELMARK_BINDIR}")
  set(program "${TOVELMARK_BINDIR}/tovelmark-open")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${TOVELMARK_BINDIR}/tovelmark-open")
endif()
# The program is one quoted argument of Exec: inside the quotes ", `, $ and \
# take a backslash, and every backslash of the value is doubled once more;
# a % is written twice.
string(REPLACE "\\" "\\\\\\\\" program "${program}")
string(REPLACE "\"" "\\\\\"" program "${program}")
string(REPLACE "`" "\\\\`" program "${program}")
string(REPLACE "$" "\\\\$" program "${program}")
string(REPLACE "%" "%%" program "${program}")
file(READ "${TOVELMARK_DESKTOP_TEMPLATE}" entry)
string(REPLACE "@PROGRAM@" "\"${program}\"" entry "${entry}")
file(WRITE "${TOVELMARK_STAGE}/tovelmark-open.desktop" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TOVELMARK_DATADIR}/applications" TYPE FILE
     FILES "${TOVELMARK_STAGE}/tovelmark-open.desktop")
