# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): tells the
# install step (cmake/install_prefix_files.cmake) which prefix an archive is
# meant for. Packages in the system's own format install where they stage.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(ENV{TOVRA_PACKAGE_PREFIX} "/usr/local")
else()
  unset(ENV{TOVRA_PACKAGE_PREFIX})
endif()
