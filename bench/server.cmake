# server_flood_bench: the loopback server under hostile floods (head of line ends, pipelining without
# reading, idle connections): peak memory and a normal client's GET time. Run: <build>/bench/server_flood_bench
if(TARGET vellor_shell_server)
  add_executable(server_flood_bench ${CMAKE_CURRENT_LIST_DIR}/server_flood_bench.cpp)
  target_link_libraries(server_flood_bench PRIVATE vellor_shell_server vellor_relay)
endif()
