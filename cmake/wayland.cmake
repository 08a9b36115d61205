# The Wayland desktop (src/platform/linux/desktop_wayland*.cc): client code
# for the protocols it speaks, generated at build time by wayland-scanner
# from the descriptions Debian ships (wayland-protocols; the wlroots ones in
# librust-wayland-protocols-wlr-dev, or librust-wayland-protocols-dev before
# Debian 13) and from our own for the virtual keyboard.
# libwayland-client itself is opened with dlopen on first use; only its
# headers are used at build time.
if(APPLE)
  return()
endif()

pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
# The wlroots XML lies in a versioned crate folder: wayland-protocols-0.29.x
# (Debian 12) or wayland-protocols-wlr-0.3.x (Debian 13). The newest wins.
file(GLOB wlr_candidates LIST_DIRECTORIES true
     /usr/share/cargo/registry/wayland-protocols-wlr-*/wlr-protocols/unstable
     /usr/share/cargo/registry/wayland-protocols-*/wlr-protocols/unstable)
list(SORT wlr_candidates COMPARE NATURAL ORDER DESCENDING)
find_path(WLR_PROTOCOLS_DIR wlr-screencopy-unstable-v1.xml REQUIRED
          PATHS ${wlr_candidates}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(WAYLAND_CORE_DIR wayland.xml REQUIRED PATHS /usr/share/wayland NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

set(tovra_wayland_protocols
  "${WAYLAND_CORE_DIR}/wayland.xml"
  "${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml"
  "${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml"
  "${WLR_PROTOCOLS_DIR}/wlr-screencopy-unstable-v1.xml"
  "${WLR_PROTOCOLS_DIR}/wlr-virtual-pointer-unstable-v1.xml"
  "${WLR_PROTOCOLS_DIR}/wlr-foreign-toplevel-management-unstable-v1.xml"
  "${WLR_PROTOCOLS_DIR}/wlr-layer-shell-unstable-v1.xml"
  "${CMAKE_SOURCE_DIR}/src/platform/linux/protocols/virtual-keyboard-unstable-v1.xml")

set(out "${CMAKE_BINARY_DIR}/generated/wayland")
file(MAKE_DIRECTORY "${out}")
set(tovra_wayland_sources)
foreach(xml IN LISTS tovra_wayland_protocols)
  get_filename_component(stem "${xml}" NAME_WE)
  add_custom_command(
    OUTPUT "${out}/${stem}-client.h" "${out}/${stem}.c"
    COMMAND "${WAYLAND_SCANNER}" client-header "${xml}" "${out}/${stem}-client.h"
    COMMAND "${WAYLAND_SCANNER}" private-code "${xml}" "${out}/${stem}.c"
    DEPENDS "${xml}"
    COMMENT "wayland-scanner ${stem}")
  list(APPEND tovra_wayland_sources "${out}/${stem}-client.h" "${out}/${stem}.c")
endforeach()

# Interface tables only: no warnings of ours apply to generated C.
add_library(tovra_wayland_protocols STATIC ${tovra_wayland_sources})
target_include_directories(tovra_wayland_protocols PUBLIC "${out}"
  $<TARGET_PROPERTY:PkgConfig::WAYLAND_CLIENT,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tovra_platform PUBLIC tovra_wayland_protocols)
