# The panel's snapshot renderer and the window-visibility reporter: Qt-free, tested headless.
add_library(app_video_snapshot STATIC
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_visibility.cpp)
target_link_libraries(app_video_snapshot PUBLIC app_video_capture platform_image platform_dispatch
  PRIVATE corvane_warnings)
corvane_check_headers(app_video_snapshot HEADERS snapshot_renderer.h window_visibility.h
  LIBS app_video_snapshot)
