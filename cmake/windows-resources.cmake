# Both Windows programs carry the application icon and a manifest that asks
# for no elevation. The icon is drawn once, as data/tovelmark.svg, and
# rendered here at the sizes Windows shows (rsvg-convert and icotool, Debian
# packages librsvg2-bin and icoutils). Both programs link statically: nothing
# but system libraries is needed beside them.
enable_language(RC)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ICOTOOL icotool REQUIRED)

set(icon_dir ${CMAKE_BINARY_DIR}/generated/icon)
set(icon_pngs)
foreach(size 16 24 32 48 64 256)
  list(APPEND icon_pngs ${icon_dir}/tovelmark-${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${icon_dir}/tovelmark.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}
  COMMAND ${RSVG_CONVERT} -w 16 -h 16 -o ${icon_dir}/tovelmark-16.png ${CMAKE_SOURCE_DIR}/data/tovelmark.svg
  COMMAND ${RSVG_CONVERT} -w 24 -h 24 -o ${icon_dir}/tovelmark-24.png ${CMAKE_SOURCE_DIR}/data/tovelmark.svg
  COMMAND ${RSVG_CONVERT} -w 32 -h 32 -o ${icon_dir}/tovelmark-32.png ${CMAKE_SOURCE_DIR}/data/tovelmark.svg
  COMMAND ${RSVG_CONVERT} -w 48 -h 48 -o ${icon_dir}/tovelmark-48.png ${CMAKE_SOURCE_DIR}/data/tovelmark.svg
  COMMAND ${RSVG_CONVERT} -w 64 -h 64 -o ${icon_dir}/tovelmark-64.png ${CMAKE_SOURCE_DIR}/data/tovelmark.svg
  COMMAND ${RSVG_CONVERT} -w 256 -h 256 -o ${icon_dir}/tovelmark-256.png ${CMAKE_SOURCE_DIR}/data/tovelmark.svg
  # The large size stays PNG inside the icon file, as Windows expects.
  COMMAND ${ICOTOOL} -c -o ${icon_dir}/tovelmark.ico ${icon_dir}/tovelmark-16.png ${icon_dir}/tovelmark-24.png
          ${icon_dir}/tovelmark-32.png ${icon_dir}/tovelmark-48.png ${icon_dir}/tovelmark-64.png
          -r ${icon_dir}/tovelmark-256.png
  DEPENDS ${CMAKE_SOURCE_DIR}/data/tovelmark.svg
  VERBATIM)
add_custom_target(tovelmark_icon DEPENDS ${icon_dir}/tovelmark.ico)

set(TOVELMARK_ICON_FILE ${icon_dir}/tovelmark.ico)
set(TOVELMARK_MANIFEST_FILE ${CMAKE_SOURCE_DIR}/data/windows/tovelmark.manifest)
configure_file(${CMAKE_SOURCE_DIR}/data/windows/tovelmark.rc.in ${CMAKE_BINARY_DIR}/generated/tovelmark.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/tovelmark.rc PROPERTIES
  OBJECT_DEPENDS "${icon_dir}/tovelmark.ico;${TOVELMARK_MANIFEST_FILE}")

foreach(program tovelmark tovelmark-open)
  target_sources(${program} PRIVATE ${CMAKE_BINARY_DIR}/generated/tovelmark.rc)
  add_dependencies(${program} tovelmark_icon)
  # Wide-character entry points; the C and C++ runtimes and the thread
  # library linked in.
  target_link_options(${program} PRIVATE -municode -static -static-libgcc -static-libstdc++)
endforeach()
target_link_libraries(tovelmark-open PRIVATE shell32 user32)
