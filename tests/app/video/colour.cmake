corvane_add_test(NAME color_processor_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/color_processor_test.cpp
  LIBS app_video_colour)
corvane_add_test(NAME auto_adjust_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auto_adjust_test.cpp
  LIBS app_video_auto app_video_colour platform_capture_synthetic)
