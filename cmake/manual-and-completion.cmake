# The manual pages tovelmark(1) and tovelmark-open(1), installed gzipped as
# distributions keep them, and the bash and zsh completion of tovelmark.
#
# The pages are hand-written roff in data/man/; the build fills in the
# version and compresses them (no name or time stamp in the gzip header, so
# the same source always gives the same bytes). Both happen when CMake
# configures, and again whenever a page changes.
find_program(TOVELMARK_GZIP gzip REQUIRED)
foreach(page tovelmark tovelmark-open)
  set(source ${CMAKE_SOURCE_DIR}/data/man/${page}.1.in)
  set(page_file ${CMAKE_BINARY_DIR}/man/${page}.1)
  configure_file(${source} ${page_file} @ONLY)
  execute_process(COMMAND ${TOVELMARK_GZIP} -9nc ${page_file}
                  OUTPUT_FILE ${page_file}.gz RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip ${page_file}: ${gzip_result}")
  endif()
  install(FILES ${page_file}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

install(FILES data/completion/tovelmark.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tovelmark)
install(FILES data/completion/_tovelmark DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
