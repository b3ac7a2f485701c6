corvane_add_test(NAME cmio_core_tests
  SOURCES uuid_test.cpp in_process_system_test.cpp sink_queue_test.cpp stream_starts_test.cpp
  LIBS platform_cmio_core platform_dispatch platform_media)
