corvane_add_test(NAME app_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_model_test.cpp
  LIBS app_core_model camera_extension_core platform_cmio_core platform_capture_synthetic
       platform_sysext_scripted)
