# relay_bench: kv_fetch against the curl command line on the local test portal, and the peak
# memory of one 64 MiB call. Run: <build>/bench/relay_bench (needs node and Debian's curl).
if(TARGET vellor_relay AND TARGET relay_test_portal)
  add_executable(relay_bench ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
  target_link_libraries(relay_bench PRIVATE vellor_relay relay_test_portal)
  target_include_directories(relay_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/relay)
endif()
