# The socket camera system: wire format, endpoint, daemon and client side together.
if(TARGET platform_cmio_socket)
  corvane_add_test(NAME cmio_socket_tests
    SOURCES
      socket/buffer_cache_test.cpp
      socket/links_test.cpp
      socket/wire_test.cpp
      socket/transport_test.cpp
      socket/endpoint_test.cpp
      socket/socket_system_test.cpp
    LIBS platform_cmio_socket)
endif()
