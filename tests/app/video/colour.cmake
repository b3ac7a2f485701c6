corvane_add_test(NAME color_processor_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/color_processor_test.cpp
  LIBS app_video_colour)
