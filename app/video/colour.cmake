add_library(app_video_colour STATIC color_processor.cpp)
target_link_libraries(app_video_colour
  PUBLIC app_core_settings platform_image
  PRIVATE corvane_warnings)
