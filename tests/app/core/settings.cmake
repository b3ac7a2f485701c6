corvane_add_test(NAME color_settings_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/color_settings_test.cpp
  LIBS app_core_settings)
