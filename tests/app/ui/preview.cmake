# platform_graphics brings the sanitizers' suppressions for the libraries they cannot see
# into, Qt's among them.
corvane_add_qt_test(NAME live_preview_view_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview/live_preview_view_test.cpp
  LIBS corvane_ui_preview app_video_colour platform_graphics)
# The OpenGL path needs a platform that composes GL into windows: the same cases on the
# X platform of a private Xvfb (Mesa's software renderer), which xvfb-run starts and ends.
add_test(NAME live_preview_view_opengl
  COMMAND ${CORVANE_XVFB_RUN} -a -s "-screen 0 1920x1080x24 -nolisten tcp"
          $<TARGET_FILE:live_preview_view_tests> --gtest_filter=*OpenGL*)
# No session bus (the X platform would talk to it on libdbus's threads) and Mesa's
# software renderer on the drawing thread: the thread sanitizer cannot see into either
# library, and the preview needs neither's threads.
# CORVANE_PREVIEW_OPENGL: the automatic choice keeps OpenGL on the software renderer.
set(gl_env "QT_QPA_PLATFORM=xcb;CORVANE_EXPECT_OPENGL=1;LIBGL_ALWAYS_SOFTWARE=1"
    "CORVANE_PREVIEW_OPENGL=1"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent" "LP_NUM_THREADS=0")
if(CORVANE_SANITIZE STREQUAL "address")
  # Mesa's driver is unloaded at exit with a few blocks of its own still held, which
  # LeakSanitizer can only name as an unknown module; our side of this path is covered
  # for leaks by the raster cases.
  list(APPEND gl_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
set_tests_properties(live_preview_view_opengl PROPERTIES TIMEOUT 120 ENVIRONMENT "${gl_env}")

set(preview_window_test_libs corvane_ui_preview camera_extension_core platform_cmio_core
    platform_capture_synthetic platform_sysext_scripted Qt6::Test)
corvane_add_qt_test(NAME preview_window_view_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview/preview_window_view_test.cpp
  LIBS ${preview_window_test_libs})
corvane_add_qt_test(NAME preview_window_screenshots
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preview/preview_window_screenshots_test.cpp
  LIBS ${preview_window_test_libs})
