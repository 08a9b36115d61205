# What `cmake --install` puts under the prefix: the executable, its man
# page, bash and zsh completions, the systemd user unit and the launchd agent.
# The sources of the installed files live in dist/.
include(GNUInstallDirs)

# Directories rwxr-xr-x and files rw-r--r-- (the executable rwxr-xr-x),
# whatever the umask of whoever installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tovra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES dist/completions/tovra.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tovra)

# The man page, the unit and the plist name the installed executable by its
# full path, and zsh looks for completions in a directory that depends on
# the prefix; so these are written when installing, for the prefix installed
# into, not the one configured (packages install into /usr).
install(CODE "
  set(TOVRA_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(TOVRA_VERSION \"${TOVRA_VERSION}\")
  set(TOVRA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TOVRA_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(TOVRA_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(TOVRA_APPLE \"${APPLE}\")
")
install(SCRIPT cmake/install_prefix_files.cmake)

# Last of all: the install script would now write install_manifest.txt into
# the build tree, which may be read-only, or end up with files owned by root
# after `sudo cmake --install`. CMake (3.25) has no switch
# for it, so the script ends here. The list of installed files is the one
# printed above, "-- Installing: ..." for each. Keep this the last install()
# call of the project.
install(CODE "return()")
