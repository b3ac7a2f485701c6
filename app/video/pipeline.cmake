# The frame pipeline: correction, relay and the send to the virtual camera, per frame.
add_library(app_video_pipeline STATIC ${CMAKE_CURRENT_LIST_DIR}/frame_pipeline.cpp)
target_link_libraries(app_video_pipeline
  PUBLIC app_settings app_video_colour app_video_capture app_virtual_camera_sink platform_media
  PRIVATE platform_cmio_interface platform_image corvane_warnings)
corvane_check_headers(app_video_pipeline HEADERS frame_pipeline.h LIBS app_video_pipeline)
