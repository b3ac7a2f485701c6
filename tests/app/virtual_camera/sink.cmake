# VirtualCameraSink on a scripted camera system and on the in-process one with the extension.
corvane_add_test(NAME virtual_camera_sink_tests
  SOURCES sink_test.cpp
  LIBS app_virtual_camera_sink)
corvane_add_test(NAME virtual_camera_sink_in_process_tests
  SOURCES sink_in_process_test.cpp in_process_extension.h
  LIBS app_virtual_camera_sink camera_extension_core platform_cmio_core)
