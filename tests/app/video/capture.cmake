# Tests of CameraController (on the synthetic backend) and FrameRelay.
corvane_add_test(NAME app_video_capture_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/camera_controller_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_relay_test.cpp
  LIBS app_video_capture platform_capture_synthetic platform_log platform_dispatch)
# The relay with the image engine's own images.
corvane_add_test(NAME app_video_relay_image_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_relay_image_test.cpp
  LIBS app_video_capture platform_image)
