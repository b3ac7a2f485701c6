# The snapshot renderer and the window-visibility reporter, under the manual clock.
corvane_add_test(NAME app_video_snapshot_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/snapshot_renderer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_visibility_test.cpp
  LIBS app_video_snapshot app_video_colour platform_capture_synthetic platform_dispatch)
