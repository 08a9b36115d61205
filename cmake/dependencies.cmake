# Every dependency comes from the system's packages (scripts/setup.sh).
#
# TOVRA_STATIC_DEPS links the libraries that ship static archives (Boost,
# yaml-cpp, RE2, the C++ runtime) into the executable: the dynamic loader's
# work dominates the start-up of a short command like `version`. OpenSSL is
# the exception: the system's libssl is linked, so that the system's
# security updates reach the runner's TLS.
option(TOVRA_STATIC_DEPS "Link dependencies statically where archives exist" ON)
if(APPLE)
  set(TOVRA_STATIC_DEPS OFF)
endif()
if(TOVRA_STATIC_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 CONFIG REQUIRED)
# (Build directories configured when OpenSSL was linked statically still
# hold the archives' paths in their cache.)
foreach(lib OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY)
  if(${lib} MATCHES "\\.a$")
    unset(${lib} CACHE)
  endif()
endforeach()
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
# yaml-cpp 0.8 (Debian 13) names its target with a namespace, 0.7 without.
if(TARGET yaml-cpp::yaml-cpp)
  set(TOVRA_YAML_CPP yaml-cpp::yaml-cpp)
else()
  set(TOVRA_YAML_CPP yaml-cpp)
endif()
find_package(CLI11 CONFIG REQUIRED)
find_package(tl-expected CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# PCRE2 decides the lines of patterns with Unicode word boundaries.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
if(NOT TARGET re2::re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()
if(TOVRA_STATIC_DEPS)
  find_library(RE2_ARCHIVE NAMES libre2.a)
  find_library(YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
  find_library(PCRE2_ARCHIVE NAMES libpcre2-8.a)
  if(PCRE2_ARCHIVE)
    set_target_properties(PkgConfig::PCRE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${PCRE2_ARCHIVE}")
  endif()
  if(RE2_ARCHIVE)
    # RE2 since 2023 (Debian 13) needs Abseil, whose archives go in too, as
    # one group (they refer to each other).
    set(re2_deps)
    foreach(dep IN LISTS RE2_STATIC_LIBRARIES)
      if(dep STREQUAL "re2" OR dep STREQUAL "pthread" OR dep STREQUAL "rt" OR dep STREQUAL "m")
        continue()
      endif()
      find_library(TOVRA_ARCHIVE_${dep} NAMES lib${dep}.a HINTS ${RE2_STATIC_LIBRARY_DIRS})
      if(TOVRA_ARCHIVE_${dep})
        list(APPEND re2_deps "${TOVRA_ARCHIVE_${dep}}")
      else()
        list(APPEND re2_deps "${dep}")
      endif()
    endforeach()
    if(re2_deps)
      set(re2_link "-Wl,--start-group;${RE2_ARCHIVE};${re2_deps};-Wl,--end-group")
    else()
      set(re2_link "${RE2_ARCHIVE}")
    endif()
    set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${re2_link};Threads::Threads")
  endif()
  if(YAML_CPP_ARCHIVE)
    set_target_properties(${TOVRA_YAML_CPP} PROPERTIES IMPORTED_LOCATION "${YAML_CPP_ARCHIVE}"
                          IMPORTED_LOCATION_NONE "${YAML_CPP_ARCHIVE}"
                          IMPORTED_LOCATION_RELEASE "${YAML_CPP_ARCHIVE}"
                          IMPORTED_LOCATION_DEBUG "${YAML_CPP_ARCHIVE}"
                          IMPORTED_LOCATION_RELWITHDEBINFO "${YAML_CPP_ARCHIVE}")
  endif()
  # The C++ runtime goes in; libgcc_s, on every system that has a C++
  # program, stays shared: its static unwinder would need glibc 2.35
  # (_dl_find_object), and the release runs on 2.34 (scripts/check-release.py).
  add_link_options(-static-libstdc++)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(TOVRA_EXE_SOURCES ${CMAKE_SOURCE_DIR}/src/platform/linux/release/arc4random.cc)
    set(TOVRA_EXE_LINK_OPTIONS LINKER:--wrap=arc4random)
  endif()
endif()
if(NOT APPLE)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()

add_library(tovra_deps_core INTERFACE)
target_link_libraries(tovra_deps_core INTERFACE tl::expected Boost::headers Threads::Threads)
if(TOVRA_STATIC_DEPS)
  # no archives ship for these two: compile them in from their headers
  set_target_properties(spdlog::spdlog_header_only PROPERTIES
                        INTERFACE_LINK_LIBRARIES "Threads::Threads;fmt::fmt-header-only")
  target_link_libraries(tovra_deps_core INTERFACE fmt::fmt-header-only spdlog::spdlog_header_only)
else()
  target_link_libraries(tovra_deps_core INTERFACE fmt::fmt spdlog::spdlog)
endif()

# Asio is compiled once (src/net/asio_impl.cc), not in every user.
add_library(tovra_deps_async INTERFACE)
target_compile_definitions(tovra_deps_async INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(tovra_deps_async INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# libcurl and libsystemd are opened with dlopen when first needed
# (platform/posix/shared_library.h); only their headers are used at build time.
add_library(tovra_deps_dlopen INTERFACE)
target_link_libraries(tovra_deps_dlopen INTERFACE ${CMAKE_DL_LIBS})
target_include_directories(tovra_deps_dlopen INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
if(NOT APPLE)
  target_include_directories(tovra_deps_dlopen INTERFACE
    $<TARGET_PROPERTY:PkgConfig::SYSTEMD,INTERFACE_INCLUDE_DIRECTORIES>)
endif()

add_library(tovra_deps_host INTERFACE)
target_link_libraries(tovra_deps_host INTERFACE tovra_deps_dlopen)

add_library(tovra_deps_app INTERFACE)
target_link_libraries(tovra_deps_app INTERFACE ${TOVRA_YAML_CPP} CLI11::CLI11)

# PNG encoding of screenshots: libspng is opened with dlopen on the first
# screenshot (src/computer/screenshot.cc); only its header is used at build
# time. The unit tests link it to decode what was encoded.
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
add_library(tovra_deps_png INTERFACE)
target_include_directories(tovra_deps_png INTERFACE
  $<TARGET_PROPERTY:PkgConfig::SPNG,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tovra_deps_png INTERFACE ${CMAKE_DL_LIBS})

# The X11 desktop: Xlib, MIT-SHM, XTest, RandR and X-Resource, and libatspi for the
# focused control, opened with dlopen when computer use first needs them
# (src/platform/linux/desktop_x11_lib.cc, desktop_atspi.cc); only their headers
# are used at build time.
add_library(tovra_deps_desktop INTERFACE)
if(NOT APPLE)
  # The desktop portal's screen cast is read with libpipewire-0.3, opened
  # the same way (src/platform/linux/desktop_portal_pipewire.cc).
  pkg_check_modules(X11_DESKTOP REQUIRED IMPORTED_TARGET x11 xext xtst xrandr xres atspi-2
                    libpipewire-0.3)
  target_include_directories(tovra_deps_desktop INTERFACE
    $<TARGET_PROPERTY:PkgConfig::X11_DESKTOP,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(tovra_deps_desktop INTERFACE ${CMAKE_DL_LIBS})
endif()
