add_library(app_core_model STATIC ${CMAKE_CURRENT_LIST_DIR}/app_model.cpp)
target_link_libraries(app_core_model
  PUBLIC app_settings app_video_auto app_video_capture app_video_colour app_video_pipeline
         app_virtual_camera_sink app_virtual_camera_installer platform_capture
         platform_cmio_interface platform_defaults platform_dispatch platform_log platform_sysext
  PRIVATE corvane_warnings)
