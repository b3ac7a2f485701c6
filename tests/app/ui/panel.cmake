# The control panel on the model (offscreen), with its screenshots.
corvane_add_qt_test(NAME ui_panel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/panel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/model_rig.h
  LIBS corvane_ui_panel Qt6::Test camera_extension_core platform_cmio_core
       platform_capture_synthetic platform_sysext_scripted)
