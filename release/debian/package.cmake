# The Debian package, made by CPack from the installed files: cpack in the
# build folder writes dovrel_VERSION_ARCH.deb. The release archives come from
# release/dist, so CPack makes no archive of its own.
set(CPACK_PACKAGE_NAME dovrel)
set(CPACK_PACKAGE_VENDOR "The dovrel developers")
set(CPACK_PACKAGE_CONTACT "${DOVREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "dovrel answers one request per line on standard input with fixed,\n"
    "byte-exact replies, so that software driving an incident-analysis\n"
    "assistant can be tested without one.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The lintian override (see the file for the reason), beside the installed
# files.
configure_file(${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
               debian-only/share/lintian/overrides/dovrel COPYONLY
               NO_SOURCE_PERMISSIONS)
set(CPACK_INSTALLED_DIRECTORIES "${PROJECT_BINARY_DIR}/debian-only;usr")
include(CPack)
