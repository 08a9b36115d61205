# Every dependency comes from the system's packages (scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(tl-expected CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(NOT TARGET re2::re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()
if(NOT APPLE)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()

add_library(tovra_deps_core INTERFACE)
target_link_libraries(tovra_deps_core INTERFACE tl::expected Boost::headers Boost::json fmt::fmt spdlog::spdlog Threads::Threads)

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
target_link_libraries(tovra_deps_host INTERFACE tovra_deps_dlopen Boost::url)

add_library(tovra_deps_app INTERFACE)
target_link_libraries(tovra_deps_app INTERFACE yaml-cpp CLI11::CLI11)
