# vellor_core: the host's logic without any GUI: asset map and serving, configuration, navigation
# policy, permission set, and the stand-in for the Windows icon calls.
vellor_generate_asset_map(dist_assets_cpp dist_assets ${PROJECT_SOURCE_DIR}/dist)
vellor_generate_bytes(app_icon_cpp app_icon_ico ${CMAKE_CURRENT_SOURCE_DIR}/resources/icon.ico)

add_library(vellor_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/assets.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/navigation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/permissions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sysicon.cpp
  ${dist_assets_cpp}
  ${app_icon_cpp})
add_library(vellor::core ALIAS vellor_core)
target_include_directories(vellor_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vellor_core PUBLIC PkgConfig::BROTLI PRIVATE PkgConfig::PNG)
