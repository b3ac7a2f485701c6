# The frame pipeline, sending to the real extension on the in-process camera system.
corvane_add_test(NAME app_video_pipeline_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_pipeline_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/app/virtual_camera/in_process_extension.h
  LIBS app_video_pipeline app_video_preview app_video_snapshot app_video_auto camera_extension_core
       platform_cmio_core)
