corvane_add_test(NAME live_preview_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_preview_test.cpp
  LIBS app_video_preview app_video_colour)
