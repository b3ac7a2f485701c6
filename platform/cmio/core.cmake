# Identifiers shared by both ends, and the in-process camera system.
add_library(platform_cmio_types STATIC types.cpp)
target_link_libraries(platform_cmio_types PUBLIC platform_media PRIVATE corvane_warnings)
# Everyone who uses the interfaces gets Uuid's operations with them.
target_link_libraries(platform_cmio_interface INTERFACE platform_cmio_types)

add_library(platform_cmio_core STATIC in_process_system.cpp core/output_watchers.cpp
  core/stream_starts.cpp)
target_link_libraries(platform_cmio_core PUBLIC platform_cmio_interface platform_dispatch PRIVATE corvane_warnings)
if(COMMAND corvane_check_headers)
  corvane_check_headers(platform_cmio_core
    HEADERS types.h extension.h client.h contract.h in_process_system.h core/output_watchers.h core/sink_queue.h
      core/stream_starts.h
    LIBS platform_cmio_core)
endif()
