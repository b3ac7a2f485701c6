# Camera capture (CameraController) and the frame relay.
add_library(app_video_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/camera_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_relay.cpp)
target_link_libraries(app_video_capture PUBLIC platform_capture platform_log platform_dispatch
  platform_media PRIVATE corvane_warnings)
