# Download throughput against the curl command (a program, not a test).
if(TARGET ostrevo_models)
  find_package(OpenSSL REQUIRED)
  add_executable(models_download_bench ${CMAKE_CURRENT_SOURCE_DIR}/DownloadBench.cpp)
  target_link_libraries(models_download_bench PRIVATE ostrevo_models OpenSSL::SSL)
endif()
