# Runs at install time (from cmake/install.cmake) with the TOVRA_* paths set.
#
# CMAKE_INSTALL_PREFIX is where files go. The paths written into the files
# are those of the final system: the same prefix, except for an archive
# package, whose staging directory is no place on any system;
# TOVRA_PACKAGE_PREFIX then names the prefix the archive is meant to be
# unpacked into (cmake/package.cmake sets it).
#
# Nothing is written into the build tree, which may be read-only or belong
# to another user than the one installing: each template is installed under
# its final name, and its placeholders are then filled in where it lies.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(DEFINED ENV{TOVRA_PACKAGE_PREFIX})
  set(prefix "$ENV{TOVRA_PACKAGE_PREFIX}")
endif()
set(TOVRA_INSTALLED_BINDIR "${prefix}/${TOVRA_BINDIR}")
set(TOVRA_INSTALLED_DATADIR "${prefix}/${TOVRA_DATADIR}")
set(TOVRA_INSTALLED_PREFIX "${prefix}")

set(dest "${CMAKE_INSTALL_PREFIX}")
# Modes fixed here: the checkout's files follow the umask.
set(modes PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)

# Installs TEMPLATE (a path under the source tree) as DIR/NAME with its
# @VARIABLES@ filled in. DIR is absolute; file(INSTALL) puts DESTDIR in
# front of it, and so does the rewrite.
function(tovra_install_configured template dir name)
  file(INSTALL DESTINATION "${dir}" TYPE FILE RENAME "${name}"
       FILES "${TOVRA_SOURCE_DIR}/${template}" ${modes})
  set(installed "$ENV{DESTDIR}${dir}/${name}")
  file(READ "${installed}" text)
  string(CONFIGURE "${text}" text @ONLY)
  # Rewriting the file in place keeps the mode just given to it.
  file(WRITE "${installed}" "${text}")
endfunction()

tovra_install_configured(dist/man/tovra.1.in "${dest}/${TOVRA_MANDIR}/man1" tovra.1)
if(TOVRA_APPLE)
  tovra_install_configured(dist/launchd/com.tovra.runner.plist.in "${dest}/${TOVRA_DATADIR}/tovra"
                           com.tovra.runner.plist)
else()
  tovra_install_configured(dist/systemd/tovra.service.in "${dest}/lib/systemd/user" tovra.service)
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
