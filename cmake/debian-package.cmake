# The Debian package (CPack's DEB generator): `bash scripts/package.sh`
# builds it with preset `package`. Its files are exactly what the install
# rules put under the prefix /usr, plus the Debian changelog.

set(TOVELMARK_PACKAGE_MAINTAINER "tovelmark developers <maintainers@tovelmark.invalid>"
    CACHE STRING "Maintainer field of the Debian package (name <address>)")
# Counts the builds of one upstream version as a package; the changelog's
# newest entry must carry the same version.
set(TOVELMARK_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")

# The changelog is kept by hand in packaging/debian/changelog, like any Debian
# package's; a version that does not match the project's stops the configure
# step rather than ship a package whose history names another version.
set(changelog ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
set(package_version "${PROJECT_VERSION}-${TOVELMARK_PACKAGE_RELEASE}")
if(NOT changelog_head MATCHES "^tovelmark \\(${package_version}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry must be for version ${package_version}: ${changelog_head}")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND ${TOVELMARK_GZIP} -9nc ${changelog}
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip ${changelog}: ${gzip_result}")
endif()
# Only the package carries these two: `cmake --install` alone leaves them out.
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME tovelmark COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovelmark)
set(CPACK_PACKAGE_VENDOR "tovelmark developers")
set(CPACK_PACKAGE_CONTACT "${TOVELMARK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool chain for the Tovelmark markup language")
set(CPACK_PACKAGE_DESCRIPTION "\
tovelmark checks documents written in the line-oriented Tovelmark markup
language (.tovel files) and reports errors with line and column. It renders
them as HTML fragments or complete pages, as Markdown and as a JSON syntax
tree, converts Markdown and HTML into the language, serves a folder over
HTTP with every document rendered on request, and runs a render daemon for
other programs.

tovelmark-open is the desktop launcher: the .tovel file type opens a
document in the web browser through a tovelmark server of its folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# What `cmake --install` installs, and the component that only the package
# holds (the changelog).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tovelmark;ALL;/;${CMAKE_BINARY_DIR};tovelmark;debian;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVELMARK_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOVELMARK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, not linked: xdg-open starts the browser for open; the
# windows of open --gui/--desktop and of the launcher use libX11 (and libXft
# for smoother text) when they are there and fall back to standard error
# when they are not, so none of them is a hard dependency.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libx11-6")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libxft2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
