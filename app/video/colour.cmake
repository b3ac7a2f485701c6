add_library(app_video_colour STATIC color_processor.cpp)
target_link_libraries(app_video_colour
  PUBLIC app_settings platform_image
  PRIVATE corvane_warnings)
# Auto's estimate of the settings from one camera frame: pure, Qt-free, no model.
add_library(app_video_auto STATIC auto_adjust.cpp)
target_link_libraries(app_video_auto
  PUBLIC app_settings platform_image platform_media
  PRIVATE app_video_colour corvane_warnings)
