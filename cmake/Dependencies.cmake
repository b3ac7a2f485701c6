# Third-party libraries and programs, all from Debian packages (scripts/packages.txt). Every
# one is required: a missing one stops the configure and names the package that brings it,
# instead of leaving part of the system out of the build.

# Stops the configure unless the variable `found` is true.
function(corvane_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found: install the Debian package '${package}' "
      "(scripts/install-deps installs all of scripts/packages.txt)")
  endif()
endfunction()

# A pkg-config module as the imported target PkgConfig::<prefix>.
macro(corvane_require_module prefix module package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  corvane_require(${prefix}_FOUND "The pkg-config module '${module}'" ${package})
endmacro()

# A program that the tests run, in the cache variable `var`.
function(corvane_require_program var program package)
  find_program(${var} ${program})
  corvane_require(${var} "The program '${program}'" ${package})
endfunction()

find_package(PkgConfig QUIET)
corvane_require(PKG_CONFIG_FOUND "pkg-config" pkg-config)
find_package(Threads REQUIRED)  # the C library's own
find_package(nlohmann_json 3 QUIET)
corvane_require(nlohmann_json_FOUND "The CMake package nlohmann_json 3" nlohmann-json3-dev)

corvane_require_module(SYSTEMD libsystemd libsystemd-dev)
corvane_require_module(UDEV libudev libudev-dev)
corvane_require_module(CAIRO cairo libcairo2-dev)
corvane_require_module(PANGOCAIRO pangocairo libpango1.0-dev)
corvane_require_module(FONTCONFIG fontconfig libfontconfig-dev)
corvane_require_module(LIBPNG libpng libpng-dev)
corvane_require_module(LIBJPEG libjpeg libjpeg-dev)
# The X11 tray's presence (a selection owner), asked without a session-bus connection.
corvane_require_module(XCB xcb libxcb1-dev)
# platform/cmio/outputs/pipewire makes its own target of it.
pkg_check_modules(CORVANE_PIPEWIRE_PRESENT QUIET libpipewire-0.3)
corvane_require(CORVANE_PIPEWIRE_PRESENT_FOUND "The pkg-config module 'libpipewire-0.3'"
  libpipewire-0.3-dev)

# The desktop application; only app/ui and its tests include Qt. Qt's modules come in three
# packages.
set(qt_components Core:qt6-base-dev Gui:qt6-base-dev Widgets:qt6-base-dev
  OpenGL:libqt6opengl6-dev OpenGLWidgets:qt6-base-dev Svg:qt6-svg-dev DBus:qt6-base-dev)
if(CORVANE_BUILD_TESTS)
  list(APPEND qt_components Test:qt6-base-dev)
endif()
foreach(component_package IN LISTS qt_components)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  find_package(Qt6 6.4 QUIET COMPONENTS ${component})
  corvane_require(Qt6${component}_FOUND "The Qt 6 module ${component} (6.4 or later)" ${package})
endforeach()

# libyuv ships no pkg-config file on Debian.
find_path(LIBYUV_INCLUDE_DIR libyuv.h)
find_library(LIBYUV_LIBRARY yuv)
corvane_require(LIBYUV_INCLUDE_DIR "libyuv's header libyuv.h" libyuv-dev)
corvane_require(LIBYUV_LIBRARY "The library libyuv" libyuv-dev)
add_library(corvane_libyuv INTERFACE)
target_include_directories(corvane_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(corvane_libyuv INTERFACE ${LIBYUV_LIBRARY})

# GoogleTest is built from Debian's sources so that sanitizer builds instrument it too.
# A release build of the installed programs (CORVANE_BUILD_TESTS=OFF) needs none of the rest.
if(NOT CORVANE_BUILD_TESTS)
  set(CORVANE_BUILD_BENCH OFF)
  return()
endif()
find_file(CORVANE_GTEST_SOURCES CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH)
corvane_require(CORVANE_GTEST_SOURCES "GoogleTest's sources (/usr/src/googletest)" googletest)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

if(CORVANE_BUILD_BENCH)
  find_package(benchmark QUIET)
  corvane_require(benchmark_FOUND "The CMake package benchmark" libbenchmark-dev)
endif()

# Programs that tests run through ctest.
corvane_require_program(CORVANE_PYTHON python3 python3)
corvane_require_program(CORVANE_XVFB_RUN xvfb-run xvfb)
corvane_require_program(CORVANE_DBUS_RUN_SESSION dbus-run-session dbus-daemon)
corvane_require_program(CORVANE_SWAY sway sway)
corvane_require_program(CORVANE_WAYBAR waybar waybar)

# corvane_add_test(NAME name SOURCES ... LIBS ...): one gtest executable registered with ctest.
function(corvane_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main corvane_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
