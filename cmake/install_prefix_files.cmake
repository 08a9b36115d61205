# Runs at install time (from cmake/install.cmake) with the TOVRA_* paths set.
#
# CMAKE_INSTALL_PREFIX is where files go. The paths written into the files
# are those of the final system: the same prefix, except for an archive
# package, whose staging directory is no place on any system;
# TOVRA_PACKAGE_PREFIX then names the prefix the archive is meant to be
# unpacked into (cmake/package.cmake sets it).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(DEFINED ENV{TOVRA_PACKAGE_PREFIX})
  set(prefix "$ENV{TOVRA_PACKAGE_PREFIX}")
endif()
set(TOVRA_INSTALLED_BINDIR "${prefix}/${TOVRA_BINDIR}")
set(TOVRA_INSTALLED_DATADIR "${prefix}/${TOVRA_DATADIR}")
set(TOVRA_INSTALLED_PREFIX "${prefix}")

set(out "${TOVRA_STAGING_DIR}")
file(MAKE_DIRECTORY "${out}")
configure_file("${TOVRA_SOURCE_DIR}/dist/man/tovra.1.in" "${out}/tovra.1" @ONLY)
configure_file("${TOVRA_SOURCE_DIR}/dist/systemd/tovra.service.in" "${out}/tovra.service" @ONLY)
configure_file("${TOVRA_SOURCE_DIR}/dist/launchd/com.tovra.runner.plist.in"
               "${out}/com.tovra.runner.plist" @ONLY)

set(dest "${CMAKE_INSTALL_PREFIX}")
# Modes fixed here: the files written above, and the checkout's, follow the umask.
set(modes PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
file(INSTALL DESTINATION "${dest}/${TOVRA_MANDIR}/man1" TYPE FILE FILES "${out}/tovra.1" ${modes})
if(TOVRA_APPLE)
  file(INSTALL DESTINATION "${dest}/${TOVRA_DATADIR}/tovra" TYPE FILE
       FILES "${out}/com.tovra.runner.plist" ${modes})
else()
  file(INSTALL DESTINATION "${dest}/lib/systemd/user" TYPE FILE FILES "${out}/tovra.service"
       ${modes})
endif()

# Debian's zsh reads packaged completions from vendor-completions; every
# other prefix (/usr/local, Homebrew's) from site-functions.
if(prefix STREQUAL "/usr")
  set(zsh_dir "${TOVRA_DATADIR}/zsh/vendor-completions")
else()
  set(zsh_dir "${TOVRA_DATADIR}/zsh/site-functions")
endif()
file(INSTALL DESTINATION "${dest}/${zsh_dir}" TYPE FILE
     FILES "${TOVRA_SOURCE_DIR}/dist/completions/_tovra" ${modes})
