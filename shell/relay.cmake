# vellor_relay: the asynchronous runtime, the kv_fetch command and its HTTPS exchange.
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)  # the trust roots are parsed once into a shared OpenSSL store

set(VELLOR_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle compiled into the relay as its trust roots")
set(relay_roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/relay_roots.cpp)
add_custom_command(
  OUTPUT ${relay_roots_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${VELLOR_CA_BUNDLE} -DOUT=${relay_roots_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/../tools/gen_relay_roots.cmake
  DEPENDS ${VELLOR_CA_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/../tools/gen_relay_roots.cmake
  COMMENT "Compiling in the relay's trust roots from ${VELLOR_CA_BUNDLE}"
  VERBATIM)

add_library(vellor_relay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${relay_roots_cpp})
add_library(vellor::relay ALIAS vellor_relay)
target_include_directories(vellor_relay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vellor_relay PUBLIC PkgConfig::CURL nlohmann_json::nlohmann_json Threads::Threads
                      PRIVATE ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto)
