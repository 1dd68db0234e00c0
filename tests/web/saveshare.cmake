# The "save", "saveVideo" and "share" handlers and the default file name, on a
# GLib main loop with a fake panel and picker (no display).
quorvel_test(quorvel_saveshare_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SaveShareHandlerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SuggestedFileNameTest.cpp
  LIBS quorvel_saveshare agent_test_support)

# The real GTK panel and picker on a private X server, driven with xdotool.
quorvel_test(quorvel_saveshare_gtk_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GtkSaveShareTest.cpp
  LIBS quorvel_saveshare_gtk agent_test_support
  LABELS gui
  ENV "ASAN_OPTIONS=detect_leaks=0")

# The default name, base64 and the link check over arbitrary bytes, a
# bounded run as a test.
if(QUORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(saveshare_fuzz ${CMAKE_CURRENT_LIST_DIR}/SaveShareFuzz.cpp)
  target_compile_options(saveshare_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(saveshare_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(saveshare_fuzz PRIVATE quorvel_saveshare)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/saveshare-fuzz-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME saveshare_fuzz COMMAND saveshare_fuzz -runs=50000 -max_len=1024 -seed=1 ${corpus})
  set_tests_properties(saveshare_fuzz PROPERTIES TIMEOUT 300 LABELS fuzz)
endif()
