# The v4l2loopback bridge through its fake devices.
if(TARGET platform_cmio_outputs_v4l2loopback_fake)
  corvane_add_test(NAME cmio_loopback_tests
    SOURCES outputs/loopback_bridge_test.cpp
    LIBS platform_cmio_outputs_v4l2loopback_fake platform_dispatch)
endif()
