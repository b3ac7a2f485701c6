# VirtualCameraSink: the host's end of the virtual camera, on the camera system's client side.
add_library(app_virtual_camera_sink STATIC virtual_camera_sink.cpp)
target_link_libraries(app_virtual_camera_sink
  PUBLIC platform_cmio_interface platform_dispatch platform_log platform_media
  PRIVATE corvane_warnings)
