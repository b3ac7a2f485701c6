add_library(app_core_settings STATIC color_settings.cpp)
target_link_libraries(app_core_settings
  PUBLIC platform_base platform_defaults nlohmann_json::nlohmann_json
  PRIVATE corvane_warnings)
