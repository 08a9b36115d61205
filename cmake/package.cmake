# Packages of the installed tree (cmake/install.cmake), made by
#   cmake --build --preset release --target package
# into build/release/packages/: a .deb on Linux and a .tar.gz everywhere.
set(CPACK_PACKAGE_NAME tovra)
set(CPACK_PACKAGE_VERSION "${TOVRA_VERSION}")
set(CPACK_PACKAGE_VENDOR "The tovra developers")
set(CPACK_PACKAGE_CONTACT "The tovra developers <tovra@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "runner that lends this machine to AI agents as a sandbox")
set(CPACK_PACKAGE_DESCRIPTION
    "tovra connect dials one outbound WebSocket connection to the Tovra service\n"
    "and answers its AI agents' requests: shell commands with time limits, file\n"
    "operations confined to a work directory, glob and regular-expression search\n"
    "and interactive terminals. No inbound port is opened. It reconnects with\n"
    "backoff, can keep the machine awake, and stops promptly on Ctrl-C.\n"
    "\n"
    "The package includes a systemd user unit: systemctl --user enable --now tovra")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME
    "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

if(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

# tovra_<version>_<architecture>.deb; the architecture is dpkg's for this build
# (a cross build names the target's: dpkg here would name the build machine's).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what dpkg-shlibdeps finds the executable linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen when first used, so invisible to dpkg-shlibdeps: libcurl
# for the update check, libsystemd for keep-awake, the X libraries and libspng
# for computer use (X-Resource only finds the process of some windows).
# Without them tovra runs and skips the feature.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, libsystemd0, libx11-6, libxext6, libxrandr2, libxtst6, libwayland-client0, libspng0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libxres1, libatspi2.0-0")

# The archive is laid out for unpacking into /usr/local: the files inside it
# that name the executable say /usr/local/bin/tovra.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/package_generator.cmake")
# Its entries belong to root, whoever packs it (cmake/package_archive_owner.cmake).
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/package_archive_owner.cmake")

include(CPack)
