# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS, with
# CPACK_PACKAGE_FILES set). This CMake's archive generator records the
# packager's own user and group in every entry of the .tar.gz, and modes as
# the packager's umask left them; unpacked by root, that would hand the
# directories to the packager. The archive is written again with every
# entry owned by root, directories and executables rwxr-xr-x, other files
# rw-r--r--.
foreach(pkg IN LISTS CPACK_PACKAGE_FILES)
  if(NOT pkg MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(dir "${pkg}.unpacked")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND tar -xpzf "${pkg}" -C "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "unpacking ${pkg} failed: ${rc}")
  endif()
  execute_process(COMMAND tar --version OUTPUT_VARIABLE version ERROR_QUIET)
  if(version MATCHES "GNU tar")
    set(flags --owner=root:0 --group=root:0 --mode=u+rwX,go+rX,go-w --sort=name)
  else()  # bsdtar
    set(flags --uid 0 --gid 0 --uname root --gname wheel)
  endif()
  file(GLOB top RELATIVE "${dir}" "${dir}/*")
  execute_process(COMMAND tar ${flags} -czf "${pkg}" -C "${dir}" ${top} RESULT_VARIABLE rc)
  file(REMOVE_RECURSE "${dir}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "repacking ${pkg} failed: ${rc}")
  endif()
endforeach()
