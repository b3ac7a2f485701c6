# The snapshot renderer and the window-visibility reporter, under the manual clock.
if(TARGET app_video_snapshot)
  corvane_add_test(NAME app_video_snapshot_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/snapshot_renderer_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/window_visibility_test.cpp
    LIBS app_video_snapshot platform_dispatch)
endif()
