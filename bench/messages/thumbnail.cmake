# thumbnailDataURI on a 12-megapixel JPEG beside vipsthumbnail making a
# 640-pixel JPEG of the same file, timed in the same run.
if(TARGET quorvel_messages AND TARGET quorvel_fixtures)
  add_executable(ThumbnailBench ${CMAKE_CURRENT_SOURCE_DIR}/ThumbnailBench.cpp)
  target_link_libraries(ThumbnailBench PRIVATE quorvel_messages quorvel_fixtures)
endif()
