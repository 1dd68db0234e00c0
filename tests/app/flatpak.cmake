# The Flatpak manifest, checked as far as it can be without the runtime.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME flatpak_manifest_checks
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_flatpak_manifest.py
          ${PROJECT_SOURCE_DIR}/flatpak/com.ostrevo.quorvel.mac.yml
          ${PROJECT_SOURCE_DIR}/page/package-lock.json com.ostrevo.quorvel.mac)
