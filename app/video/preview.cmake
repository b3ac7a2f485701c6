# The live preview's drawing (fit, background, redraw clock, log), shown by the Qt view.
add_library(app_video_preview STATIC ${CMAKE_CURRENT_LIST_DIR}/live_preview.cpp)
target_link_libraries(app_video_preview
  PUBLIC app_video_capture platform_image platform_dispatch platform_log
  PRIVATE corvane_warnings)
